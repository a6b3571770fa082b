// What the X server and outside programs see of the viewer's windows, for
// tests: the WM_CLASS that a desktop groups windows by, the client window
// that other programs address, running such a program, and a private X
// display without a window manager.
#pragma once

#include <sys/types.h>

#include <string>
#include <utility>
#include <vector>

#include "toolkit/tk.h"

namespace probe {

// WM_CLASS: instance name and class.
using WmClass = std::pair<std::string, std::string>;

class X11Probe {
 public:
  explicit X11Probe(tk::App& app) : app_(app) {}
  // WM_CLASS of the toplevel with this Tk path.
  WmClass wm_class(const std::string& toplevel);
  // The toplevel's client window (the one that carries WM_CLASS), as
  // window-manager tools take it: "0x" and hexadecimal digits.
  std::string client_window_hex(const std::string& toplevel);

 private:
  unsigned long client_window(const std::string& toplevel);
  tk::App& app_;
};

// Runs a program with these arguments (no shell) and returns its exit
// status, or -1 when it could not run or ran past ten seconds.
int run(const std::vector<std::string>& argv);

// An Xvfb display of its own, with no window manager, for the object's
// lifetime; DISPLAY points at it meanwhile.
class BareDisplay {
 public:
  BareDisplay();
  ~BareDisplay();
  BareDisplay(const BareDisplay&) = delete;
  BareDisplay& operator=(const BareDisplay&) = delete;
  bool ok() const { return !name_.empty(); }
  const std::string& name() const { return name_; }

 private:
  pid_t pid_ = -1;
  std::string name_;
  bool had_display_ = false;
  std::string old_display_;
};

}  // namespace probe
