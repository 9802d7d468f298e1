// The clipboard of the user's X session (the CLIPBOARD selection): what the text insertion
// pastes through, and puts back afterwards.
//
// On X11 the contents live in the program that owns the selection and are handed over on
// request. Saving asks the owner for every kind of data it offers; putting text or restoring
// makes this process the owner, serving requests whenever it waits here. Contents restored
// at the end are kept by a detached copy of this process until another program takes the
// clipboard.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

namespace tools::platform::clipboard {

// One kind of data the clipboard held: the name it was asked for by (an X target such as
// "UTF8_STRING" or "image/png"), the name of the type it came as, its item size in bits (8,
// 16 or 32), and its items as the X library holds them.
struct Item {
  std::string target;
  std::string type;
  int format = 8;
  std::size_t count = 0;
  std::string data;
};

struct Contents {
  bool owned = false;       // some program owned the clipboard
  bool whole = true;        // every kind it offers was read in full (see Clipboard::save)
  std::vector<Item> items;  // every kind it gave data for; kinds it refused are left out
};

// A save waits for an owner that goes on answering: it gives up when the owner is silent for
// kSaveSilenceSeconds (no answer, no next piece of a large one), when the save has taken
// kSaveSeconds in all, or when the contents pass kMaxSavedBytes.
inline constexpr double kSaveSilenceSeconds = 3.0;
inline constexpr double kSaveSeconds = 20.0;
inline constexpr std::size_t kMaxSavedBytes = 64u << 20;

class Clipboard {
 public:
  // The clipboard of the display the environment names; none without a display.
  static std::unique_ptr<Clipboard> open();
  ~Clipboard();
  Clipboard(const Clipboard&) = delete;
  Clipboard& operator=(const Clipboard&) = delete;

  // What the clipboard holds now. `whole` is false when it cannot all be kept: the owner
  // gave up part way, did not list what it offers, or was given up on (the limits above);
  // the items are then not the whole of the contents and must not stand in for them.
  Contents save();
  // Makes this process the owner, offering `text` (UTF-8) as plain text; false when the
  // clipboard could not be taken.
  bool putText(const std::string& text);
  // This process still owns the clipboard: no other program has taken it since.
  bool stillOwned();
  // Serves requests for the contents for `seconds`.
  void serveFor(double seconds);
  // While this process still owns the clipboard, puts `saved` back: its items are offered
  // from a detached copy of this process, which ends once another program takes the
  // clipboard; without items the clipboard is given up. This process must not use the
  // clipboard afterwards.
  void restore(const Contents& saved);

 private:
  struct Impl;
  explicit Clipboard(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace tools::platform::clipboard
