#include "commands/saving_copies.h"

#include <cstdint>
#include <string_view>

#include "commands/arguments.h"
#include "commands/blocking_job.h"
#include "commands/file_state.h"
#include "commands/scratch_files.h"
#include "commands/text.h"
#include "platform/file_writing.h"

namespace vorn {

using platform::Bytes;
using platform::SysError;
using platform::WriteFile;

// The path as the system names it: a name that is not UTF-8 reaches the page whole, as a path the
// page may hand back.
fw::Json outcome_saved(const std::string& path) { return {{"ok", true}, {"saved", path}}; }
fw::Json outcome_failed(const std::string& reason) { return {{"ok", false}, {"reason", reason}}; }

namespace {

bool is_control(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

// Unicode's White_Space property.
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// The calling window's staged copy when the save is staged (x-vorn-staged), else nothing.
std::optional<std::string> staged_source(const fw::Call& call) {
  if (!call.header("x-vorn-staged")) return std::nullopt;
  return staged_copy_path(call.window.label);
}

fw::Reply saved_or_failed(bool ok, const std::string& dest, const SysError& err) {
  return fw::Reply::json(ok ? outcome_saved(dest) : outcome_failed(err.text()));
}

// A Format is {label, ext} or [label, ext]; other members are ignored.
std::string format_mismatch(const fw::Json& v) {
  const fw::Json* label = nullptr;
  const fw::Json* ext = nullptr;
  if (auto m = two_member_record(v, "Format", "label", "ext", &label, &ext); !m.empty()) return m;
  if (auto m = mismatch_text(*label); !m.empty()) return m;
  return mismatch_text(*ext);
}

std::vector<Format> arg_formats(const fw::Call& call) {
  const fw::Json& list = arg_json(call, "formats");
  std::string m;
  std::vector<Format> out;
  if (!list.is_array()) {
    m = mismatch_bytes(list);  // the reader's "expected a sequence" wording
  } else {
    for (const auto& f : list) {
      if (!(m = format_mismatch(f)).empty()) break;
      if (f.is_array()) out.push_back({f[0].get<std::string>(), f[1].get<std::string>()});
      else out.push_back({f["label"].get<std::string>(), f["ext"].get<std::string>()});
    }
  }
  if (!m.empty()) throw ArgumentError(argument_error_text("formats", call.name, m));
  return out;
}

}  // namespace

std::string clean_copy_name(const std::optional<std::string>& header) {
  std::string name = header.value_or("copy");
  if (auto cut = name.find_last_of("/\\"); cut != std::string::npos) name.erase(0, cut + 1);
  std::string out;
  for (std::size_t i = 0; i < name.size();) {
    std::size_t start = i;
    if (!is_control(next_char(name, i))) out.append(name, start, i - start);
  }
  return out;
}

std::optional<std::string> copy_extension(const std::string& name) {
  auto dot = name.rfind('.');
  if (dot == std::string::npos) return std::nullopt;
  std::string ext = name.substr(dot + 1);
  if (ext.empty() || ext.size() > filter_ext_max_bytes) return std::nullopt;
  return ext;
}

bool copy_name_ok(const std::string& name) {
  bool only_space = true;
  for (std::size_t i = 0; i < name.size();) {
    char32_t c = next_char(name, i);
    if (!is_white_space(c)) only_space = false;
    if (is_control(c) || std::u32string_view(U"\\/:*?\"<>|").find(c) != std::u32string_view::npos) return false;
  }
  if (only_space || name.size() > copy_name_max_bytes) return false;
  return !(name.ends_with('.') || name.ends_with(' '));
}

bool put_copy(const Bytes& bytes, const std::optional<std::string>& staged, const std::string& dest, SysError* err) {
  if (!staged)
    return platform::replace_file(dest, [&](WriteFile& f, SysError* e) { return f.write_bytes(bytes, e); }, err);
  // The staged copy moves into place by a rename where it can; a copy that has to cross file
  // systems is written beside the destination first, like any other.
  const std::string& staged_path = *staged;
  std::string target = platform::replace_target(dest);
  platform::copy_permissions(target, staged_path);
  bool ok = platform::rename_replacing(staged_path, target, nullptr) ||
            platform::replace_file(target, [&](WriteFile& f, SysError* e) { return f.copy_from(staged_path, e); },
                                   err);
  platform::remove_file(staged_path);
  return ok;
}

bool put_copy_in(const platform::OpenedPath& folder, const std::string& name, bool replace, const Bytes& bytes,
                 const std::optional<std::string>& staged, const std::function<void()>& before_final,
                 SysError* err) {
  if (!staged) {
    auto write = [&](WriteFile& f, SysError* e) { return f.write_bytes(bytes, e); };
    return platform::put_file_in(folder, name, replace, write, before_final, err);
  }
  const std::string& staged_path = *staged;
  SysError e;
  bool ok = platform::move_file_in(staged_path, folder, name, replace, before_final, &e);
  if (!ok && e.other_file_system()) {
    auto copy = [&](WriteFile& f, SysError* e2) { return f.copy_from(staged_path, e2); };
    ok = platform::put_file_in(folder, name, replace, copy, before_final, &e);
  }
  if (ok || !e.exists()) platform::remove_file(staged_path);
  if (!ok && err) *err = e;
  return ok;
}

// ---- commands ------------------------------------------------------------------------------

fw::Reply cmd_copy_piece(fw::Call& call, FileState&) {
  if (!call.raw) return fw::Reply::fail(no_piece_text);
  bool first = call.header("x-vorn-first") != nullptr;
  return reply_from_blocking(call, [first, label = call.window.label,
                                    piece = std::move(call.body)] {
    SysError err;
    if (!ensure_scratch_dir(&err)) return fw::Reply::fail(err.text());
    auto file = WriteFile::open(staged_copy_path(label),
                                first ? WriteFile::Mode::truncate : WriteFile::Mode::append, &err);
    // A piece that fails leaves nothing of itself behind.
    if (!file || !file->append_whole(piece, &err)) return fw::Reply::fail(err.text());
    return fw::Reply::null();
  });
}

fw::Reply cmd_copy_discard(fw::Call& call, FileState&) {
  platform::remove_file(staged_copy_path(call.window.label));
  return fw::Reply::null();
}

fw::Reply cmd_save_copy(fw::Call& call, FileState& st) {
  if (!call.raw) return fw::Reply::fail(no_copy_text);
  auto staged = staged_source(call);
  std::string name = clean_copy_name(header_bytes(call, "x-vorn-name"));
  std::vector<fw::FileFilter> filters;
  if (auto ext = copy_extension(name)) filters.push_back({*ext, {*ext}});
  if (!st.saving.dialog) return fw::Reply::json(outcome_failed(cancelled_reason));
  // Beside the file the window shows, where the user is, rather than wherever the program runs.
  // The dialog belongs to that window: one without an owner, beside the program's own window,
  // stays black inside under some window managers (openbox) until something covers it.
  fw::SaveDialogOptions dialog{.owner = call.window.label, .title = save_copy_title,
                               .folder = shown_folder(st.shown, call.window.label), .name = name,
                               .filters = filters};
  std::shared_ptr<fw::Responder> responder = std::move(call.responder);
  auto body = std::make_shared<Bytes>(std::move(call.body));
  st.saving.dialog(dialog, [responder, staged, body](std::optional<std::string> chosen) {
    if (!chosen) return responder->reply(fw::Reply::json(outcome_failed(cancelled_reason)));  // the staged copy stays
    // The answer may come on the main thread: the writing goes to the blocking pool.
    fw::run_blocking([responder, staged, body, dest = std::move(*chosen)] {
      fw::Reply reply;
      try {
        SysError err;
        reply = saved_or_failed(put_copy(*body, staged, dest, &err), dest, err);
      } catch (...) {
        reply = fw::failure_reply(std::current_exception());
      }
      responder->reply(std::move(reply));
    });
  });
  return fw::Reply::pending();
}

fw::Reply cmd_save_copy_in(fw::Call& call, FileState& st) {
  if (!call.raw) return fw::Reply::fail(no_copy_text);
  std::string folder = header_path(call, "x-vorn-folder").value_or("");
  std::string name = header_bytes(call, "x-vorn-name").value_or("");
  bool replace = header_text(call, "x-vorn-replace") == "1";
  auto staged = staged_source(call);
  if (!copy_name_ok(name)) return fw::Reply::json(outcome_failed(name_reason));
  // The folder is opened once and decided on; the copy then goes into that very folder.
  auto opened = folder.empty() ? std::nullopt : open_browsed(st.browsed, folder, st.hooks);
  if (!opened) return fw::Reply::json(outcome_failed(folder_reason));
  std::string dest = platform::join_path(folder, name);
  if (!replace && platform::has_entry(*opened, name)) return fw::Reply::json(outcome_failed(exists_reason));
  auto into = std::make_shared<const platform::OpenedPath>(std::move(*opened));
  return reply_from_blocking(call, [into, name, replace, staged, dest, before_final = st.hooks.before_final,
                                    body = std::move(call.body)] {
    SysError err;
    if (put_copy_in(*into, name, replace, body, staged, before_final, &err))
      return fw::Reply::json(outcome_saved(dest));
    // Without replacing, a name taken since the look above is still "there already".
    return fw::Reply::json(outcome_failed(!replace && err.exists() ? exists_reason : err.text()));
  });
}

fw::Reply cmd_save_panel(fw::Call& call, FileState& st) {
  std::vector<Format> formats = arg_formats(call);
  std::string name = arg_text(call, "name");
  return reply_from_blocking(call, [&saving = st.saving, formats, name] {
    std::optional<PanelChoice> choice;
    if (saving.panel) choice = saving.panel(formats, name);
    if (!choice) return fw::Reply::json(outcome_failed(cancelled_reason));
    {
      std::lock_guard lock(saving.mu);
      saving.chosen = choice->path;
    }
    return fw::Reply::json({{"ok", true}, {"path", choice->path}, {"format", choice->format}});
  });
}

fw::Reply cmd_write_chosen(fw::Call& call, FileState& st) {
  if (!call.raw) return fw::Reply::fail(no_copy_text);
  std::optional<std::string> path;
  {
    std::lock_guard lock(st.saving.mu);
    path.swap(st.saving.chosen);
  }
  if (!path) return fw::Reply::json(outcome_failed(cancelled_reason));
  auto staged = staged_source(call);
  return reply_from_blocking(call, [staged, dest = *path, body = std::move(call.body)] {
    SysError err;
    return saved_or_failed(put_copy(body, staged, dest, &err), dest, err);
  });
}

}  // namespace vorn
