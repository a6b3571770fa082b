// The frame decoder against any bytes, its Huffman decoding cut into parts
// in any way, side by side with libjpeg's own decode.
//
// Input: byte 0 picks how the decoding is split (its top two bits: at most
// 1, 2, 4 or 16 parts; the next two: parts of at least 1, 16, 256 or 4096
// bytes); the rest is the
// frame. Whatever the decoder gives as a picture must be the picture that
// libjpeg decodes from the same bytes, as long as its coefficients are
// ones an 8-bit picture can have: beyond that, inverse transforms in 16 and
// 32 bits (libjpeg's vector one and ours) part ways, and the picture is
// noise either way.
#include <array>
#include <csetjmp>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <span>
#include <utility>
#include <vector>

// clang-format off: jpeglib.h needs FILE declared first.
#include <jpeglib.h>
// clang-format on

#include "stream/jpeg_decode.h"
#include "stream/rgb_image.h"

namespace {

using velquora::stream::DecodeStatus;
using velquora::stream::JpegDecoder;
using velquora::stream::RgbImage;

void check(bool ok) {
  if (!ok) std::abort();
}

struct Trap {
  jpeg_error_mgr pub;
  std::jmp_buf jump;
};

void quiet(jpeg_decompress_struct& d, Trap& trap) {
  d.err = jpeg_std_error(&trap.pub);
  trap.pub.error_exit = [](j_common_ptr c) { std::longjmp(reinterpret_cast<Trap*>(c->err)->jump, 1); };
  trap.pub.emit_message = [](j_common_ptr, int) {};
}

// Whether every dequantized coefficient that d read lies within what the
// DCT of 8-bit samples gives.
bool plausible(jpeg_decompress_struct& d, jvirt_barray_ptr* arrays) {
  for (int ci = 0; ci < d.num_components; ++ci) {
    const jpeg_component_info& comp = d.comp_info[ci];
    if (!comp.quant_table) return false;
    for (JDIMENSION row = 0; row < comp.height_in_blocks; ++row) {
      JBLOCKARRAY blocks = d.mem->access_virt_barray(reinterpret_cast<j_common_ptr>(&d), arrays[ci], row, 1, FALSE);
      for (JDIMENSION b = 0; b < comp.width_in_blocks; ++b)
        for (int k = 0; k < DCTSIZE2; ++k)
          if (std::abs(int{blocks[0][b][k]} * int{comp.quant_table->quantval[k]}) > 2048) return false;
    }
  }
  return true;
}

enum class Reference { failed, implausible, decoded };

// libjpeg's default decode to RGB, warnings passed over, into pixels. Only
// plain data live across the jump.
Reference reference(std::span<const std::uint8_t> jpeg, std::vector<std::uint8_t>& pixels, int width, int height) {
  jpeg_decompress_struct coefficients{}, picture{};
  Trap trap{};
  quiet(coefficients, trap);
  quiet(picture, trap);
  bool made = false;
  if (setjmp(trap.jump)) {
    jpeg_destroy_decompress(&coefficients);
    if (made) jpeg_destroy_decompress(&picture);
    return Reference::failed;
  }
  jpeg_create_decompress(&coefficients);
  jpeg_mem_src(&coefficients, jpeg.data(), static_cast<unsigned long>(jpeg.size()));
  jpeg_read_header(&coefficients, TRUE);
  if (!plausible(coefficients, jpeg_read_coefficients(&coefficients))) {
    jpeg_destroy_decompress(&coefficients);
    return Reference::implausible;
  }
  jpeg_destroy_decompress(&coefficients);
  jpeg_create_decompress(&picture);
  made = true;
  jpeg_mem_src(&picture, jpeg.data(), static_cast<unsigned long>(jpeg.size()));
  jpeg_read_header(&picture, TRUE);
  picture.out_color_space = JCS_RGB;
  jpeg_start_decompress(&picture);
  check(static_cast<int>(picture.output_width) == width && static_cast<int>(picture.output_height) == height);
  pixels.assign(static_cast<std::size_t>(width) * 3 * static_cast<std::size_t>(height), 0);
  while (picture.output_scanline < picture.output_height) {
    JSAMPROW row =
        pixels.data() + static_cast<std::size_t>(picture.output_scanline) * static_cast<std::size_t>(width) * 3;
    jpeg_read_scanlines(&picture, &row, 1);
  }
  jpeg_finish_decompress(&picture);
  jpeg_destroy_decompress(&picture);
  return Reference::decoded;
}

// Decoders keep their helper threads; one per split, made once.
JpegDecoder& decoder_for(int parts, std::size_t min_bytes) {
  static std::map<std::pair<int, std::size_t>, std::unique_ptr<JpegDecoder>> decoders;
  auto& d = decoders[{parts, min_bytes}];
  if (!d) d = std::make_unique<JpegDecoder>(JpegDecoder::Split{parts, min_bytes});
  return *d;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const int parts = std::array{1, 2, 4, 16}[data[0] >> 6];
  const std::size_t min_bytes = std::size_t{1} << (4 * ((data[0] >> 4) & 3));
  const std::span<const std::uint8_t> frame(data + 1, size - 1);
  RgbImage out;
  if (decoder_for(parts, min_bytes).decode(frame, out) != DecodeStatus::decoded) return 0;
  // The decoder took the frame, so libjpeg takes it too.
  std::vector<std::uint8_t> expected;
  const Reference ref = reference(frame, expected, out.width, out.height);
  check(ref != Reference::failed);
  if (ref == Reference::decoded) check(out.pixels == expected);
  return 0;
}
