#pragma once
// Which application opens a type, as the desktop itself answers it: GIO's default application,
// the one that file managers and launchers built on GIO start on a double click. GIO keeps what
// it read of the user's default applications until it notices a change, so a change made here
// goes through `change_default_applications`, which waits until it has.
#include <chrono>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace platform {

// The desktop id of the default application for a MIME type (GIO looks through the type's
// parents when the type has none of its own); nothing when no application opens it.
std::optional<std::string> default_application(const std::string& mime_type);

// The MIME types for which a mimeapps.list, read as the desktop reads it, sets `desktop_id` among
// the default applications, each named as the type itself (an alias as the type it stands for).
// Nothing when the desktop cannot read the text: GIO leaves out a whole list for one line it
// cannot parse.
std::optional<std::set<std::string>> types_set_to(std::string_view list_text, const std::string& desktop_id);

// The MIME type a name stands for: the name itself, or the type it is an alias of.
std::string unaliased_mime_type(const std::string& name);

// How long a change may take to be noticed. GIO notices within moments where it can watch
// folders; where it cannot, this is what a change costs before its answer is taken anyway.
inline constexpr std::chrono::seconds notice_limit{5};

// Runs `change`, which writes the user's default applications (mimeapps.list) or application
// entries, all in one folder, and answers whether it wrote anything; when it did, waits until
// GIO in this process has noticed (at most `notice_limit`). Changes run one at a time.
void change_default_applications(const std::function<bool()>& change);

}  // namespace platform
