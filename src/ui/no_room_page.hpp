// The page of a form refused because the server's disk is full: the disk's sentence alone, and
// the text that was posted, to be copied before it is sent again.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

namespace core {
struct Session;
}  // namespace core

namespace ui {

// The whole document: the heading "Disco cheio", `message` (the full disk's sentence), and each
// posted field that holds what the person wrote (a title, a name, notes, a section's text...), in
// the forms' order, in a read-only box under its form's label, with a copy button that the browser
// script shows; fields the form filled in itself (its token, a revision, a time) are left out.
// Escaped throughout.
std::string no_room_page(const core::Session* session, std::string_view message,
                         const std::map<std::string, std::string>& posted);

}  // namespace ui
