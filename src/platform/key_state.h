// Stand-in for user32 GetKeyState for the Windows virtual keys that the
// keyboard's Return rule reads: 160/161 left/right Shift, 164/165 left/right
// Alt. X has no per-key state by virtual-key code; the key event's modifier
// bits, with the sides taken from the modifier key events handled before it
// (key_event_state.h), stand in for it, and the X server's keyboard state
// (XQueryKeymap) of the keycode that the matching keysym (Shift_L, Shift_R,
// Alt_L, Alt_R) is bound to fills in what those leave open.
#pragma once

#include <X11/Xlib.h>

#include <optional>

namespace velquora::platform {

// The X keysym that a Windows virtual-key code names here; none for codes
// other than 160, 161, 164 and 165.
std::optional<unsigned long> keysym_for_virtual_key(int virtual_key) noexcept;

// Whether that key is down now on the display (KeyEventState in
// key_event_state.h gives the state as of an event). False when the code is
// not one of the four, when display is null, when no keycode carries the
// keysym, or when the state cannot be read. Unlike GetKeyState this is the
// server's state at the moment of the call, not at the time of the event
// being handled. Uses the caller's connection: call it on the thread that owns
// display.
bool is_virtual_key_down(Display* display, int virtual_key) noexcept;

// The X modifier bits that the keys carrying this keysym set (ShiftMask,
// Mod1Mask, ...); 0 when no modifier holds such a key or display is null.
unsigned int modifier_mask_of(Display* display, unsigned long keysym) noexcept;

}  // namespace velquora::platform
