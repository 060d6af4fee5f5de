#include "printing/printers.h"

#include <algorithm>
#include <span>

#include <nlohmann/json.hpp>

#include "commands/arguments.h"
#include "commands/blocking_job.h"
#include "platform/ascii.h"
#include "platform/env.h"
#include "printing/print_state.h"

namespace vorn {

namespace {

using Ordered = nlohmann::ordered_json;

Ordered paper_record(const Paper& p) { return Ordered{{"id", p.id}, {"w", p.w}, {"h", p.h}}; }

Ordered printer_record(const Printer& p) {
  Ordered papers = Ordered::array();
  for (const auto& paper : p.papers) papers.push_back(paper_record(paper));
  return Ordered{{"name", p.name},          {"display", p.display},     {"isDefault", p.is_default},
                 {"known", p.known},        {"duplex", p.duplex},       {"colour", p.colour},
                 {"collate", p.collate},    {"maxCopies", p.max_copies}, {"defPaper", p.def_paper},
                 {"papers", std::move(papers)}};
}

// Where Letter is the paper of the land.
constexpr std::string_view letter_locales[] = {"en-US", "en-CA", "fr-CA", "es-MX", "es-CL", "es-CO", "es-VE",
                                               "en-PH", "es-DO", "es-GT", "es-NI", "es-PA", "es-PR"};

// A printing-system keyword and the name the page knows it by.
struct Named {
  std::string_view keyword, name;
};

// The sheets the page knows by their usual names; all others keep the printing system's.
constexpr Named paper_names[] = {
    {"iso_a0_841x1189mm", "ISOA0"},          {"iso_a1_594x841mm", "ISOA1"},
    {"iso_a2_420x594mm", "ISOA2"},           {"iso_a3_297x420mm", "ISOA3"},
    {"iso_a4_210x297mm", "ISOA4"},           {"iso_a5_148x210mm", "ISOA5"},
    {"iso_a6_105x148mm", "ISOA6"},           {"iso_b4_250x353mm", "ISOB4"},
    {"iso_c4_229x324mm", "ISOC4Envelope"},   {"iso_c5_162x229mm", "ISOC5Envelope"},
    {"iso_c6_114x162mm", "ISOC6Envelope"},   {"iso_dl_110x220mm", "ISODLEnvelope"},
    {"jis_b4_257x364mm", "JISB4"},           {"jis_b5_182x257mm", "JISB5"},
    {"na_letter_8.5x11in", "NorthAmericaLetter"}, {"na_legal_8.5x14in", "NorthAmericaLegal"},
    {"na_executive_7.25x10.5in", "NorthAmericaExecutive"}, {"na_ledger_11x17in", "NorthAmericaTabloid"},
    {"na_invoice_5.5x8.5in", "NorthAmericaStatement"}, {"na_index-4x6_4x6in", "NorthAmerica4x6"},
    {"na_number-10_4.125x9.5in", "NorthAmericaNumber10Envelope"},
    {"na_monarch_3.875x7.5in", "NorthAmericaMonarchEnvelope"},
};

// What the printing system calls the sides and colour modes, as the page names them.
constexpr Named side_names[] = {
    {"one-sided", "OneSided"}, {"two-sided-long-edge", "TwoSidedLongEdge"}, {"two-sided-short-edge", "TwoSidedShortEdge"}};
constexpr Named colour_names[] = {{"monochrome", "Monochrome"}, {"color", "Color"}};

// The keywords the page has names for, in the system's order; others are left out.
std::vector<std::string> renamed(const std::vector<std::string>& keywords, std::span<const Named> names) {
  std::vector<std::string> out;
  for (const auto& k : keywords)
    for (const auto& n : names)
      if (k == n.keyword) out.emplace_back(n.name);
  return out;
}

}  // namespace

std::string printers_json(const Printers& p) {
  Ordered list = Ordered::array();
  for (const auto& printer : p.printers) list.push_back(printer_record(printer));
  return Ordered{{"printers", std::move(list)}, {"fallbackPaper", p.fallback_paper}, {"native", p.native}}.dump();
}

std::string printer_json(const Printer& p) { return printer_record(p).dump(); }

std::string paper_for_locale(std::string_view locale) {
  // "en_US.UTF-8@euro" is the system's spelling of en-US.
  std::string name(locale.substr(0, locale.find_first_of(".@")));
  std::replace(name.begin(), name.end(), '_', '-');
  for (auto l : letter_locales)
    if (platform::equals_ascii_nocase(name, l)) return letter_paper;
  return a4_paper;
}

std::string paper_locale() {
  for (const char* var : {"LC_PAPER", "LC_ALL", "LANG"})
    if (auto v = platform::env_value(var); v && !v->empty()) return *v;
  return {};
}

std::string default_paper() { return paper_for_locale(paper_locale()); }

std::string paper_name(const std::string& pwg_name) {
  for (const auto& p : paper_names)
    if (p.keyword == pwg_name) return std::string(p.name);
  return pwg_name;
}

Printer basic_printer(const std::string& name, const std::string& default_name) {
  Printer p;
  p.name = p.display = name;
  p.is_default = name == default_name;
  return p;
}

Printers printers_query(PrintState& st) {
  {
    std::lock_guard lock(st.printers.mu);
    if (st.printers.value) return *st.printers.value;
  }
  Printers answer;
  answer.fallback_paper = default_paper();
  if (auto queues = st.system.queues ? st.system.queues() : std::nullopt) {
    std::string default_name;
    for (const auto& q : *queues)
      if (q.is_default) {
        default_name = q.name;
        break;
      }
    for (const auto& q : *queues)
      if (!q.name.empty()) answer.printers.push_back(basic_printer(q.name, default_name));
    std::stable_partition(answer.printers.begin(), answer.printers.end(), [](const Printer& p) { return p.is_default; });
  }
  // Also an empty answer is kept: a list that could not be had is not asked for again.
  std::lock_guard lock(st.printers.mu);
  st.printers.value = answer;
  return answer;
}

std::optional<Printer> details_query(PrintState& st, const std::string& name) {
  auto caps = st.system.capabilities ? st.system.capabilities(name) : std::nullopt;
  if (!caps) return std::nullopt;
  Printer p;
  p.name = p.display = name;
  p.known = true;
  p.duplex = renamed(caps->sides, side_names);
  p.colour = renamed(caps->colour_modes, colour_names);
  p.collate = caps->collated;
  p.max_copies = caps->max_copies >= 2 ? caps->max_copies : 1;
  p.def_paper = caps->media_default.empty() ? std::string() : paper_name(caps->media_default);
  for (const auto& media : caps->media) {
    auto size = platform::pwg_media_size(media);
    if (!size) continue;
    Paper paper{paper_name(media), std::int64_t{size->first} * 10, std::int64_t{size->second} * 10};
    if (std::none_of(p.papers.begin(), p.papers.end(), [&](const Paper& q) { return q.id == paper.id; }))
      p.papers.push_back(std::move(paper));
  }
  return p;
}

namespace {

bool listed(PrintState& st, const std::string& name) {
  Printers list = printers_query(st);
  return std::any_of(list.printers.begin(), list.printers.end(), [&](const Printer& p) { return p.name == name; });
}

}  // namespace

fw::Reply cmd_printers(fw::Call& call, PrintState& st) {
  return reply_from_blocking(call, [&st] { return fw::Reply::json_text(printers_json(printers_query(st))); });
}

fw::Reply cmd_printer_details(fw::Call& call, PrintState& st) {
  std::string name = arg_text(call, "name");
  return reply_from_blocking(call, [&st, name] {
    if (!listed(st, name)) return fw::Reply::null();
    {
      std::lock_guard lock(st.details.mu);
      if (auto it = st.details.by_name.find(name); it != st.details.by_name.end())
        return fw::Reply::json_text(printer_json(it->second));
    }
    auto printer = details_query(st, name);
    if (!printer) return fw::Reply::null();
    {
      std::lock_guard lock(st.details.mu);
      st.details.by_name[name] = *printer;
    }
    return fw::Reply::json_text(printer_json(*printer));
  });
}

fw::Reply cmd_printer_preferences(fw::Call& call, PrintState& st) {
  std::string name = arg_text(call, "name");
  return reply_from_blocking(call, [&st, name] {
    if (!listed(st, name)) return fw::Reply::fail(not_listed_text);
    auto error = st.system.open_settings ? st.system.open_settings(name) : std::nullopt;
    return error ? fw::Reply::fail(*error) : fw::Reply::null();
  });
}

}  // namespace vorn
