/*
 * Maps the four Windows virtual-key codes to X keysyms and asks the X server which keys are down
 * now and which modifier bits a keysym's keys carry.
 */
#include "platform/key_state.h"

#include <X11/keysym.h>

namespace velquora::platform {

std::optional<unsigned long> keysym_for_virtual_key(int virtual_key) noexcept {
  switch (virtual_key) {
    case 160:
      return XK_Shift_L;
    case 161:
      return XK_Shift_R;
    case 164:
      return XK_Alt_L;
    case 165:
      return XK_Alt_R;
    default:
      return std::nullopt;
  }
}

bool is_virtual_key_down(Display* display, int virtual_key) noexcept {
  const auto keysym = keysym_for_virtual_key(virtual_key);
  if (!keysym || !display) return false;
  const KeyCode code = XKeysymToKeycode(display, static_cast<KeySym>(*keysym));
  if (code == 0) return false;
  char keys[32] = {};
  // XQueryKeymap's reply is its only result; a connection error goes to
  // Xlib's error handler, which Tk installs.
  XQueryKeymap(display, keys);
  // The keymap holds one bit per keycode, eight to a byte: keycode 50 is bit 2 of byte 6.
  return (static_cast<unsigned char>(keys[code / 8]) >> (code % 8)) & 1;
}

unsigned int modifier_mask_of(Display* display, unsigned long keysym) noexcept {
  if (!display) return 0;
  const KeyCode code = XKeysymToKeycode(display, static_cast<KeySym>(keysym));
  if (code == 0) return 0;
  XModifierKeymap* map = XGetModifierMapping(display);
  if (!map) return 0;
  unsigned int mask = 0;
  for (int modifier = 0; modifier < 8; ++modifier)
    for (int k = 0; k < map->max_keypermod; ++k)
      if (map->modifiermap[modifier * map->max_keypermod + k] == code) mask |= 1u << modifier;
  XFreeModifiermap(map);
  return mask;
}

}  // namespace velquora::platform
