// Tcl values: owning references and the text encoding at the boundary.
#include <utility>

#include "toolkit/tk.h"

namespace tk {

namespace {

// The encoding is looked up on the first call only and the handle kept for the rest of the
// process.
Tcl_Encoding utf8_encoding() {
  static Tcl_Encoding enc = Tcl_GetEncoding(nullptr, "utf-8");
  return enc;
}

// Plain ASCII without NUL is the same in both forms: skip the conversion.
bool plain_ascii(std::string_view s) {
  // A NUL or any byte at or above 0x80 forces conversion, since Tcl's internal form writes NUL as
  // two bytes; "abc" passes, "é" does not.
  for (unsigned char c : s) {
    if (c == 0 || c >= 0x80) return false;
  }
  return true;
}

using Convert = char* (*)(Tcl_Encoding, const char*, int, Tcl_DString*);

// fn fills the DString, its bytes are copied out and it is freed, so the result owns its data;
// sizes are cast to int.
std::string convert(Convert fn, std::string_view text) {
  if (plain_ascii(text)) return std::string(text);
  Tcl_DString ds;
  fn(utf8_encoding(), text.data(), static_cast<int>(text.size()), &ds);
  std::string out(Tcl_DStringValue(&ds), static_cast<size_t>(Tcl_DStringLength(&ds)));
  Tcl_DStringFree(&ds);
  return out;
}

}  // namespace

// External UTF-8 into Tcl's internal form.
std::string to_tcl_utf(std::string_view utf8) {
  return convert(&Tcl_ExternalToUtfDString, utf8);
}

// Tcl's internal form back to external UTF-8.
std::string from_tcl_utf(std::string_view tcl) {
  return convert(&Tcl_UtfToExternalDString, tcl);
}

// A fresh object from a Tcl_New* call starts at count one here and is freed by the matching
// destructor.
Obj::Obj(Tcl_Obj* o) : obj_(o) {
  if (obj_) Tcl_IncrRefCount(obj_);
}
Obj::Obj(std::string_view text) {
  std::string t = to_tcl_utf(text);
  obj_ = Tcl_NewStringObj(t.data(), static_cast<int>(t.size()));
  Tcl_IncrRefCount(obj_);
}
Obj::Obj(const char* text) : Obj(std::string_view(text)) {}
Obj::Obj(const std::string& text) : Obj(std::string_view(text)) {}
Obj::Obj(int value) : Obj(Tcl_NewIntObj(value)) {}
Obj::Obj(long value) : Obj(Tcl_NewLongObj(value)) {}
Obj::Obj(long long value) : Obj(Tcl_NewWideIntObj(static_cast<Tcl_WideInt>(value))) {}
Obj::Obj(double value) : Obj(Tcl_NewDoubleObj(value)) {}
Obj::Obj(bool value) : Obj(Tcl_NewBooleanObj(value ? 1 : 0)) {}
Obj::Obj(const Obj& other) : obj_(other.obj_) {
  if (obj_) Tcl_IncrRefCount(obj_);
}
Obj::Obj(Obj&& other) noexcept : obj_(other.obj_) {
  other.obj_ = nullptr;
}
// Copy-and-swap: the parameter holds the new reference, and the old one is released when it is
// destroyed at return.
Obj& Obj::operator=(Obj other) noexcept {
  std::swap(obj_, other.obj_);
  return *this;
}
Obj::~Obj() {
  if (obj_) Tcl_DecrRefCount(obj_);
}

Obj Obj::list(std::initializer_list<Obj> items) {
  return list(std::vector<Obj>(items));
}

// Tcl_NewListObj takes its own references to the elements, so items may drop theirs afterwards.
Obj Obj::list(const std::vector<Obj>& items) {
  std::vector<Tcl_Obj*> raw;
  raw.reserve(items.size());
  for (const Obj& o : items) raw.push_back(o.get());
  return Obj(Tcl_NewListObj(static_cast<int>(raw.size()), raw.data()));
}

std::string Obj::tcl_str() const {
  // A null Obj reads as empty text.
  if (!obj_) return {};
  int len = 0;
  const char* s = Tcl_GetStringFromObj(obj_, &len);
  return std::string(s, static_cast<size_t>(len));
}

std::string Obj::str() const {
  return from_tcl_utf(tcl_str());
}

}  // namespace tk
