// Photo images made from RGB pixels.
#include "toolkit/tk.h"

namespace tk {

// Shared by every copy of a Photo; the last copy to go runs the destructor, which deletes the Tk
// image unless the App's alive token has already expired.
struct Photo::State {
  App* app = nullptr;
  std::weak_ptr<bool> alive;
  std::string name;
  ~State() {
    if (alive.expired()) return;
    // The last copy of a photo must go on the main thread, which deletes it.
    app->require_main_thread("Photo (last copy released)", name);
    app->try_call({"image", "delete", name});
  }
};

namespace {

// Copies rows y_begin up to y_end of a packed RGB buffer into the same rows of the image. With
// width 4 and y_begin 2, the block starts 24 bytes in, with pitch 12.
int put_block(Tcl_Interp* interp, Tk_PhotoHandle handle, const unsigned char* rgb, int width, int y_begin, int y_end) {
  Tk_PhotoImageBlock block;
  block.pixelPtr = const_cast<unsigned char*>(rgb) + static_cast<std::size_t>(y_begin) * width * 3;
  block.width = width;
  block.height = y_end - y_begin;
  block.pitch = width * 3;
  block.pixelSize = 3;
  block.offset[0] = 0;
  block.offset[1] = 1;
  block.offset[2] = 2;
  block.offset[3] = 3;  // beyond the pixel: no alpha channel
  return Tk_PhotoPutBlock(interp, handle, &block, 0, y_begin, width, y_end - y_begin, TK_PHOTO_COMPOSITE_SET);
}

}  // namespace

Photo Photo::blank(App& app, int width, int height) {
  auto st = std::make_shared<State>();
  st->app = &app;
  st->alive = app.alive_token();
  // Tk picks the image name, and later calls find the image through it.
  st->name = app.call({"image", "create", "photo", "-width", width, "-height", height}).str();
  Photo p;
  p.state_ = std::move(st);
  return p;
}

// rgb must hold width*height*3 bytes. The Photo exists before the pixels are written, so a failed
// write destroys it on the throw, deleting the image.
Photo Photo::from_rgb(App& app, const unsigned char* rgb, int width, int height) {
  app.require_main_thread("Photo::from_rgb");
  Photo p = blank(app, width, height);
  Tk_PhotoHandle handle = Tk_FindPhoto(app.interp(), p.name().c_str());
  if (!handle) throw TclError("photo image vanished");
  if (put_block(app.interp(), handle, rgb, width, 0, height) != TCL_OK) {
    throw TclError(Obj(Tcl_GetObjResult(app.interp())).str());
  }
  return p;
}

// Reports false for an empty Photo, a gone App or a deleted image, not only for a size mismatch.
bool Photo::has_size(int width, int height) const noexcept {
  if (!state_ || state_->alive.expired()) return false;
  state_->app->require_main_thread("Photo::has_size", state_->name);
  Tk_PhotoHandle handle = Tk_FindPhoto(state_->app->interp(), state_->name.c_str());
  if (!handle) return false;
  int w = 0, h = 0;
  Tk_PhotoGetSize(handle, &w, &h);
  return w == width && h == height;
}

bool Photo::put_rgb(const unsigned char* rgb, int width, int height) noexcept {
  return put_rgb_rows(rgb, width, height, 0, height);
}

bool Photo::put_rgb_rows(const unsigned char* rgb, int width, int height, int y_begin, int y_end) noexcept {
  if (state_ && !state_->alive.expired()) state_->app->require_main_thread("Photo::put_rgb_rows", state_->name);
  // The row range is half-open within height: for height 10, rows 0 to 10 pass, while y_begin 5
  // with y_end 5 is refused.
  if (y_begin < 0 || y_end > height || y_begin >= y_end || !has_size(width, height)) return false;
  Tcl_Interp* interp = state_->app->interp();
  Tk_PhotoHandle handle = Tk_FindPhoto(interp, state_->name.c_str());
  return handle && put_block(interp, handle, rgb, width, y_begin, y_end) == TCL_OK;
}

const std::string& Photo::name() const {
  // An empty Photo returns a static empty string, so the reference stays valid.
  static const std::string empty;
  return state_ ? state_->name : empty;
}

}  // namespace tk
