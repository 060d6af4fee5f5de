#include "commands/file_associations.h"

#include <algorithm>
#include <cerrno>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "commands/arguments.h"
#include "commands/file_state.h"
#include "commands/text.h"
#include "platform/ascii.h"
#include "platform/desktop_defaults.h"
#include "platform/file_writing.h"
#include "platform/files.h"
#include "platform/folders.h"
#include "platform/mime_types.h"
#include "platform/registry.h"

namespace vorn {

namespace {

constexpr unsigned max_read_threads = 8;
constexpr unsigned read_threads_unknown = 4;
constexpr std::size_t mimeapps_max_bytes = 4u << 20;
constexpr const char* defaults_section = "Default Applications";

std::string ext_key(const std::string& e) { return std::string(classes_key) + "\\." + e; }
std::string prog_id(const std::string& e) { return prog_id_prefix + e; }
std::string prog_key(const std::string& e) { return std::string(classes_key) + "\\" + prog_id(e); }

// Both the registry and an edit in progress answer queries the same way.
template <typename Reader>
std::optional<std::string> value_text(const Reader& reader, const std::string& key, const std::string& name) {
  auto v = reader.query(key, name);
  if (!v) return std::nullopt;
  std::string text(v->data.begin(), v->data.end());
  text.resize(std::min(text.size(), text.find('\0')));
  if (text.empty()) return std::nullopt;
  return text;
}

platform::RegValue text_value(const std::string& s) { return platform::RegValue::text(s); }

std::string section_of(std::string_view line) {
  std::string_view t = platform::trim_space(line);
  if (t.size() >= 2 && t.front() == '[' && t.back() == ']') return std::string(t.substr(1, t.size() - 2));
  return {};
}

// The key of a "key=value" line; empty for comments and other lines.
std::string key_of(std::string_view line) {
  std::string_view t = platform::trim_space(line);
  if (t.empty() || t[0] == '#' || t[0] == '[') return {};
  auto eq = t.find('=');
  return eq == std::string_view::npos ? std::string() : std::string(platform::trim_space(t.substr(0, eq)));
}

std::string value_of(std::string_view line) {
  return std::string(platform::trim_space(line.substr(line.find('=') + 1)));
}

// The first application of a default's list ("a.desktop;b.desktop;").
std::string first_app(std::string_view value) {
  return std::string(platform::trim_space(value.substr(0, value.find(';'))));
}

// Quotes an Exec argument the desktop-entry way: the argument's own quoting, then the escapes
// of a string value (so a backslash in a path becomes four).
std::string exec_argument(const std::string& arg) {
  std::string quoted = "\"";
  for (char c : arg) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
    if (c == '%') quoted += '%';
    quoted += c;
  }
  quoted += '"';
  std::string out;
  for (char c : quoted) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      default: out += c;
    }
  }
  return out;
}

KeptDefaults read_kept(const platform::Registry& registry) {
  KeptDefaults kept;
  for (const auto& name : registry.value_names(kept_defaults_key)) {
    auto v = registry.query(kept_defaults_key, name);
    kept[name] = v ? std::string(v->data.begin(), v->data.end()) : std::string();
  }
  return kept;
}

void save_kept(platform::Registry& registry, const KeptDefaults& kept) {
  registry.edit([&](platform::RegistryEdit& r) {
    r.delete_tree(kept_defaults_key);
    for (const auto& [mime, previous] : kept) r.set(kept_defaults_key, mime, text_value(previous));
  });
}

bool write_text_file(const std::string& path, const std::string& text) {
  platform::make_dirs(path.substr(0, path.rfind('/')), 0755);
  return platform::replace_file(
      path,
      [&](platform::WriteFile& f, platform::SysError* err) {
        return f.write_all({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()}, err);
      },
      nullptr);
}

// The types the user's mimeapps.list sets the program for; a list that cannot be had sets
// nothing.
std::set<std::string> types_set_to_us() {
  auto config = platform::xdg_config_home();
  if (!config) return {};
  auto text = platform::read_small_file(platform::join_path(*config, "mimeapps.list"), mimeapps_max_bytes);
  if (!text) return {};
  return platform::types_set_to(*text, desktop_entry_name).value_or(std::set<std::string>{});
}

}  // namespace

std::string open_command_text(const std::string& exe) { return "\"" + exe + "\" \"%1\""; }
std::string icon_text(const std::string& exe) { return "\"" + exe + "\",0"; }

std::optional<std::string> read_reg_default(const platform::Registry& registry, const std::string& key) {
  return value_text(registry, key, "");
}

std::optional<std::string> read_reg_string(const platform::Registry& registry, const std::string& key,
                                           const std::string& name) {
  return value_text(registry, key, name);
}

bool desktop_opens_with_us(const std::string& mime_type, const std::set<std::string>& set_to_us) {
  // Both: GIO also answers a type's parent's default for a type with none of its own, and the
  // list may name the program where another application is what the desktop opens.
  return set_to_us.count(platform::unaliased_mime_type(mime_type)) > 0 &&
         platform::default_application(mime_type) == desktop_entry_name;
}

std::vector<std::string> read_associations(AssocCache& cache, const std::vector<std::string>& extensions) {
  // Held for the whole read: two reads never run at once.
  std::lock_guard lock(cache.mu);
  if (cache.last && cache.last->first == extensions) return cache.last->second;

  // The user's list is read once for the whole read.
  const std::set<std::string> set_to_us = types_set_to_us();

  // The desktop is asked once per MIME type, however many extensions share it.
  std::mutex asked_mu;
  std::map<std::string, bool> asked;
  auto ours = [&](const std::string& extension) {
    auto mime = platform::mime_type_of_extension(extension);
    if (!mime) return false;  // a name the desktop knows no type for never opens with us
    {
      std::lock_guard held(asked_mu);
      if (auto it = asked.find(*mime); it != asked.end()) return it->second;
    }
    bool answer = desktop_opens_with_us(*mime, set_to_us);
    std::lock_guard held(asked_mu);
    asked.emplace(*mime, answer);
    return answer;
  };

  unsigned threads = std::thread::hardware_concurrency();
  threads = threads == 0 ? read_threads_unknown : std::min(threads, max_read_threads);
  const std::size_t n = extensions.size();
  const std::size_t chunk = n == 0 ? 1 : (n + threads - 1) / threads;
  std::vector<std::vector<std::string>> found((n + chunk - 1) / chunk);
  {
    std::vector<std::jthread> workers;
    for (std::size_t c = 0; c < found.size(); ++c) {
      workers.emplace_back([&, c] {
        std::size_t end = std::min(n, (c + 1) * chunk);
        for (std::size_t i = c * chunk; i < end; ++i)
          if (ours(extensions[i])) found[c].push_back(extensions[i]);
      });
    }
  }
  std::vector<std::string> answer;
  for (auto& part : found) answer.insert(answer.end(), part.begin(), part.end());
  std::sort(answer.begin(), answer.end());
  cache.last.emplace(extensions, answer);
  return answer;
}

std::vector<std::string> wanted_by_type(const std::vector<std::string>& want, const std::vector<std::string>& all,
                                        const TypeOf& type_of, const OursNow& ours_now) {
  const std::set<std::string> asked(want.begin(), want.end());
  std::map<std::string, std::vector<std::string>> names;  // by type, in the order of `all`
  std::vector<std::string> out;
  for (const std::string& e : all) {
    if (auto type = type_of(e)) names[*type].push_back(e);
    else if (asked.count(e)) out.push_back(e);
  }
  for (const auto& [type, exts] : names) {
    auto is_asked = [&](const std::string& e) { return asked.count(e) > 0; };
    bool keep = ours_now(type) ? std::all_of(exts.begin(), exts.end(), is_asked)
                               : std::any_of(exts.begin(), exts.end(), is_asked);
    if (keep) out.insert(out.end(), exts.begin(), exts.end());
  }
  return out;
}

void write_associations(platform::Registry& registry, const std::string& exe, const std::vector<std::string>& want,
                        const std::vector<std::string>& all) {
  const std::set<std::string> wanted(want.begin(), want.end());
  const std::string command = open_command_text(exe), icon = icon_text(exe);
  // One edit and one write of the store for the whole list: a store rewritten per value would
  // make a list of thousands take minutes.
  registry.edit([&](platform::RegistryEdit& r) {
    for (const std::string& e : all) {
      const std::string id = prog_id(e), ext = ext_key(e), prog = prog_key(e);
      auto current = value_text(r, ext, "");
      if (wanted.count(e)) {
        if (current && *current != id) r.set(prog, previous_handler_value, text_value(*current));
        r.set(prog, "", text_value(document_type_text));
        r.set(prog + "\\shell\\open\\command", "", text_value(command));
        r.set(prog + "\\DefaultIcon", "", text_value(icon));
        r.set(ext, "", text_value(id));
        r.set(ext + "\\OpenWithProgids", id, text_value(""));
      } else {
        if (current == id) {
          if (auto previous = value_text(r, prog, previous_handler_value)) r.set(ext, "", text_value(*previous));
          else r.delete_value(ext, "");
        }
        r.delete_value(ext + "\\OpenWithProgids", id);
        r.delete_tree(prog);
      }
    }
  });
}

MimeappsEdit edit_mimeapps(std::string_view text, const std::string& desktop_id,
                           const std::map<std::string, bool>& wanted, KeptDefaults kept) {
  std::vector<std::string> lines;
  for (std::size_t start = 0; start < text.size();) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    lines.emplace_back(text.substr(start, end - start));
    start = end + 1;
  }
  const bool ended_with_newline = !text.empty() && text.back() == '\n';
  bool added = false;
  const std::string our_value = desktop_id + ";";

  // The lines of the defaults sections that set `mime`, in order; the desktop takes the last.
  auto lines_for = [&](const std::string& mime) {
    std::vector<std::size_t> at;
    bool in_defaults = false;
    for (std::size_t i = 0; i < lines.size(); ++i) {
      std::string section = section_of(lines[i]);
      if (!section.empty()) in_defaults = section == defaults_section;
      else if (in_defaults && key_of(lines[i]) == mime) at.push_back(i);
    }
    return at;
  };
  // Only a line exactly as we write it is ours to take back.
  auto is_ours = [&](const std::string& line) { return !key_of(line).empty() && value_of(line) == our_value; };
  auto kept_line = [&](const std::string& line, const std::string& mime) -> std::optional<std::string> {
    if (!line.starts_with(kept_line_prefix)) return std::nullopt;
    std::string original = line.substr(std::string_view(kept_line_prefix).size());
    if (key_of(original) != mime) return std::nullopt;
    return original;
  };
  auto erase = [&](std::size_t i) { lines.erase(lines.begin() + static_cast<std::ptrdiff_t>(i)); };
  auto add_default = [&](const std::string& line) {
    added = true;
    // After the last setting of the defaults section, else in a new section at the end.
    std::optional<std::size_t> last;
    bool in_defaults = false;
    for (std::size_t i = 0; i < lines.size(); ++i) {
      std::string section = section_of(lines[i]);
      if (!section.empty()) {
        in_defaults = section == defaults_section;
        if (in_defaults && !last) last = i;
      } else if (in_defaults && !key_of(lines[i]).empty()) {
        last = i;
      }
    }
    if (last) {
      lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(*last + 1), line);
      return;
    }
    if (!lines.empty() && !platform::trim_space(lines.back()).empty()) lines.emplace_back();
    lines.push_back(std::string("[") + defaults_section + "]");
    lines.push_back(line);
  };

  for (const auto& [mime, take] : wanted) {
    std::vector<std::size_t> at = lines_for(mime);
    if (take) {
      if (!at.empty() && first_app(value_of(lines[at.back()])) == desktop_id) {
        kept.try_emplace(mime, "");  // ours already: what was kept for it stays
      } else if (at.empty()) {
        kept[mime] = "";
        add_default(mime + "=" + our_value);
      } else {
        // The line the desktop reads becomes ours, and what it said waits just above it, word
        // for word; every other line stays as it is.
        const std::size_t k = at.back();
        const std::string original = lines[k];
        const std::string end = original.ends_with('\r') ? "\r" : "";
        kept[mime] = value_of(original);
        lines[k] = mime + "=" + our_value + end;
        lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(k), kept_line_prefix + original);
      }
      continue;
    }
    // Released: every line of ours goes, each giving back the line it took the place of.
    // What is kept beside the line wins; the copy in the registry stands in where it is gone.
    std::optional<std::string> fallback;
    if (auto it = kept.find(mime); it != kept.end() && !it->second.empty()) fallback = mime + "=" + it->second;
    for (auto i = at.rbegin(); i != at.rend(); ++i) {
      if (!is_ours(lines[*i])) continue;
      if (*i > 0 && kept_line(lines[*i - 1], mime)) {
        lines[*i] = *kept_line(lines[*i - 1], mime);
        erase(*i - 1);
      } else if (fallback) {
        lines[*i] = *fallback;
        fallback.reset();
      } else {
        erase(*i);
      }
    }
    // Kept lines left over sat above lines that someone else has changed since: nothing of
    // theirs is to be given back.
    for (std::size_t i = lines.size(); i-- > 0;)
      if (kept_line(lines[i], mime)) erase(i);
    kept.erase(mime);
  }

  MimeappsEdit out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    out.text += lines[i];
    if (i + 1 < lines.size() || ended_with_newline || added) out.text += '\n';
  }
  out.kept = std::move(kept);
  return out;
}

std::string desktop_entry_text(const std::string& exe, const std::vector<std::string>& mime_types) {
  std::string types;
  for (const auto& m : mime_types) types += m + ";";
  return "[Desktop Entry]\n"
         "Type=Application\n"
         "Name=Vorn Viewer\n"
         "Exec=" + exec_argument(exe) + " %f\n"
         "Terminal=false\n"
         "NoDisplay=true\n"
         "MimeType=" + types + "\n";
}

void mirror_on_desktop(platform::Registry& registry, const std::string& exe, const std::vector<std::string>& want,
                       const std::vector<std::string>& all) {
  auto config = platform::xdg_config_home();
  auto data = platform::xdg_data_home();
  // A desktop entry holds text: a path that is not UTF-8 cannot be named in one.
  if (!config || !data || utf8_lossy(exe) != exe) return;

  const std::set<std::string> asked(want.begin(), want.end());
  std::map<std::string, bool> wanted;
  for (const auto& e : all)
    if (auto mime = platform::mime_type_of_extension(e)) wanted[*mime] = wanted[*mime] || asked.count(e) > 0;
  if (wanted.empty()) return;

  const std::string list_path = platform::join_path(*config, "mimeapps.list");
  platform::SysError err;
  auto text = platform::read_small_file(list_path, mimeapps_max_bytes, &err);
  // Only a list that is not there starts empty; one we cannot read is never overwritten, nor one
  // the desktop cannot read: it would still take nothing from it, while other tools that read
  // the list line by line would take what we added.
  if (!text && !err.not_found()) return;
  if (text && !platform::types_set_to(*text, desktop_entry_name)) return;

  const KeptDefaults kept_before = read_kept(registry);
  MimeappsEdit edit = edit_mimeapps(text.value_or(""), desktop_entry_name, wanted, kept_before);
  const std::string entry_path = platform::join_path(platform::join_path(*data, "applications"), desktop_entry_name);
  std::vector<std::string> held;
  for (const auto& [mime, _] : edit.kept) held.push_back(mime);
  // The entry first: the desktop ignores a default that names no application.
  if (!held.empty()) {
    std::string entry = desktop_entry_text(exe, held);
    // Rewritten only when it changes: desktops index the folder again on every write.
    if (platform::read_small_file(entry_path, entry.size() + 1) != entry) {
      bool written = false;
      auto write_entry = [&] { return written = write_text_file(entry_path, entry); };
      // A new entry is one the desktop has to find; a changed one it reads afresh anyway.
      if (platform::is_existing_file(entry_path)) write_entry();
      else platform::change_default_applications(write_entry);
      if (!written) return;
    }
  }
  if (edit.text != text.value_or("")) {
    bool written = false;
    platform::change_default_applications([&] { return written = write_text_file(list_path, edit.text); });
    if (!written) return;
  }
  if (edit.kept != kept_before) save_kept(registry, edit.kept);
  if (held.empty()) platform::remove_file(entry_path);
}

fw::Reply cmd_assoc_read(fw::Call& call, FileState& st) {
  auto exts = arg_text_list(call, "exts");
  return fw::Reply::json(read_associations(st.associations, exts));
}

fw::Reply cmd_assoc_write(fw::Call& call, FileState& st) {
  auto want = arg_text_list(call, "want");
  auto all = arg_text_list(call, "all");
  std::string exe = platform::executable_path();
  if (exe.empty()) return fw::Reply::fail(cannot_find_itself_text + platform::SysError{errno}.text());
  // The sheet sends every name still ticked: what it asks of a type with two names shows in
  // how its names differ from what the desktop does now.
  const std::set<std::string> set_to_us = types_set_to_us();
  want = wanted_by_type(want, all, platform::mime_type_of_extension,
                        [&](const std::string& type) { return desktop_opens_with_us(type, set_to_us); });
  write_associations(*st.registry, exe, want, all);
  // Nobody needs telling of the change: the desktop watches mimeapps.list and the applications
  // folders itself.
  mirror_on_desktop(*st.registry, exe, want, all);
  {
    std::lock_guard lock(st.associations.mu);
    st.associations.last.reset();
  }
  // What the desktop now says, not what was written: a list it cannot read takes nothing.
  return fw::Reply::json(read_associations(st.associations, all));
}

}  // namespace vorn
