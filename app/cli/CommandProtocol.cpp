/*
 * Defines both sides of the instance protocol: one JSON object per line, carrying an integer
 * "version" and, in requests, a "command" name. ParseRequest checks a received line's size,
 * version and command. It also checks that the command accepts each other field and that each
 * value has the right form, then returns a filled Request or a refusal reason. RequestLine and
 * RefusalLine build lines in the other direction, and ReadAnswer pulls out the facts a client
 * needs. kCommands maps commands to names both ways.
 */
#include "app/cli/CommandProtocol.h"

#include <nlohmann/json.hpp>

#include <array>
#include <cctype>
#include <utility>

namespace nerivo::cli {

namespace {

using Json = nlohmann::json;

// Both CommandName and ParseRequest search this table; a command missing from it is named "?" and
// cannot be parsed.
constexpr std::array<std::pair<Command, const char*>, 7> kCommands{{
    {Command::List, "list"},
    {Command::Status, "status"},
    {Command::Start, "start"},
    {Command::Stop, "stop"},
    {Command::Reset, "reset"},
    {Command::Watch, "watch"},
    {Command::History, "history"},
}};

// The fields each command may carry besides "version" and "command".
bool FieldAllowed(Command command, const std::string& key) {
  // Any key not listed here is refused, so every new field needs a rule in this function.
  if (key == "box") return command != Command::List && command != Command::History;
  if (key == "image" || key == "wait") return command == Command::Start;
  if (key == "since" || key == "serial") return command == Command::History;
  return false;
}

// A field's name as a refusal may quote it: printable ASCII, cut short.
std::string Quoted(const std::string& key) {
  // Keeps at most 32 characters and replaces non-printable bytes with '?'. A 40-character key
  // shows its first 32 characters, then "...", inside quotes.
  std::string shown;
  for (const char c : key.substr(0, 32)) shown += c >= 0x20 && c < 0x7f ? c : '?';
  return "\"" + shown + (key.size() > 32 ? "...\"" : "\"");
}

ParsedRequest Refuse(std::string reason) { return ParsedRequest{std::nullopt, std::move(reason)}; }

// A text field: a string of printable characters other than controls.
bool TextField(const Json& value, std::size_t most, std::string& out) {
  if (!value.is_string()) return false;
  const std::string& text = value.get_ref<const std::string&>();
  // Length is counted in bytes. Bytes from 0x80 upward pass, so UTF-8 text is allowed. out is
  // written only on success.
  if (text.empty() || text.size() > most) return false;
  for (const unsigned char c : text)
    if (c < 0x20 || c == 0x7f) return false;
  out = text;
  return true;
}

}  // namespace

const char* CommandName(Command command) {
  for (const auto& [known, name] : kCommands)
    if (known == command) return name;
  return "?";
}

// Accepts exactly 12 hex digits and uppercases them, so "00a1b2c3d4e5" becomes "00A1B2C3D4E5". An
// empty result signals refusal.
std::string NormalSerial(std::string_view text) {
  if (text.size() != 12) return {};
  std::string serial;
  for (const char c : text) {
    if (!std::isxdigit(static_cast<unsigned char>(c))) return {};
    serial += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  return serial;
}

bool IsDay(std::string_view text) {
  if (text.size() != 10 || text[4] != '-' || text[7] != '-') return false;
  int parts[3] = {0, 0, 0};
  const std::size_t starts[3] = {0, 5, 8};
  const std::size_t lengths[3] = {4, 2, 2};
  for (int i = 0; i < 3; ++i) {
    for (std::size_t j = 0; j < lengths[i]; ++j) {
      const char c = text[starts[i] + j];
      if (c < '0' || c > '9') return false;
      parts[i] = parts[i] * 10 + (c - '0');
    }
  }
  const int year = parts[0], month = parts[1], day = parts[2];
  if (year < 1970 || month < 1 || month > 12 || day < 1) return false;
  // February is allowed 29 here, and the leap check below refuses 29 February in other years:
  // 2024-02-29 passes, while 2023-02-29 and 2100-02-29 fail.
  static constexpr int kDays[12] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (day > kDays[month - 1]) return false;
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return !(month == 2 && day == 29 && !leap);
}

ParsedRequest ParseRequest(std::string_view line) {
  // The size is checked before the trailing newline is dropped, so the limit counts it.
  if (line.size() > kMostRequestBytes) return Refuse("request longer than 4096 bytes");
  if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
  if (line.find('\n') != std::string_view::npos) return Refuse("one request per line");
  const Json json = Json::parse(line.begin(), line.end(), nullptr, false);
  if (json.is_discarded()) return Refuse("not JSON");
  if (!json.is_object()) return Refuse("a request is a JSON object");
  const auto version = json.find("version");
  if (version == json.end() || !version->is_number_integer()) return Refuse("no \"version\"");
  if (*version != kProtocolVersion) return Refuse("unknown version (this program speaks version 1)");
  const auto name = json.find("command");
  if (name == json.end() || !name->is_string()) return Refuse("no \"command\"");
  Request request;
  bool known = false;
  // Names in the table are distinct, so at most one entry matches.
  for (const auto& [command, text] : kCommands) {
    if (*name == text) {
      request.command = command;
      known = true;
    }
  }
  if (!known) return Refuse("unknown command");
  // nlohmann::json keeps object keys sorted, so when several fields are bad, the refusal names the
  // alphabetically first.
  for (const auto& [key, value] : json.items()) {
    if (key == "version" || key == "command") continue;
    if (!FieldAllowed(request.command, key))
      return Refuse("\"" + std::string(CommandName(request.command)) + "\" takes no " + Quoted(key));
    if (key == "box") {
      // Assigns and tests at once: box holds the normalized serial, or is empty and refused.
      if (!value.is_string() || (request.box = NormalSerial(value.get_ref<const std::string&>())).empty())
        return Refuse("\"box\" is a serial number of 12 hex digits");
    } else if (key == "image") {
      if (!TextField(value, 4000, request.image) || request.image.front() != '/')
        return Refuse("\"image\" is a file's absolute path");
    } else if (key == "wait") {
      if (!value.is_boolean()) return Refuse("\"wait\" is true or false");
      request.wait = value.get<bool>();
    } else if (key == "since") {
      if (!TextField(value, 10, request.since) || !IsDay(request.since))
        return Refuse("\"since\" is a day, YYYY-MM-DD");
    } else if (key == "serial") {
      if (!TextField(value, 64, request.cardSerial)) return Refuse("\"serial\" is a card's serial number");
    }
  }
  return ParsedRequest{std::move(request), {}};
}

// Only fields that are set are written. An empty string or a false wait is left out rather than
// sent in a form ParseRequest would refuse.
std::string RequestLine(const Request& request) {
  Json json = {{"version", kProtocolVersion}, {"command", CommandName(request.command)}};
  if (!request.box.empty()) json["box"] = request.box;
  if (!request.image.empty()) json["image"] = request.image;
  if (request.wait) json["wait"] = true;
  if (!request.since.empty()) json["since"] = request.since;
  if (!request.cardSerial.empty()) json["serial"] = request.cardSerial;
  return json.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n";
}

std::string RefusalLine(int exitCode, const std::string& reason) {
  const Json json = {{"version", kProtocolVersion}, {"ok", false}, {"exit", exitCode}, {"error", reason}};
  return json.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n";
}

// A line is valid only as an object whose version matches. Event lines are only flagged. A missing
// exit comes from "ok", and an exit outside 0 to 4, e.g. 9, becomes kExitRefused.
AnswerFacts ReadAnswer(std::string_view line) {
  AnswerFacts facts;
  const Json json = Json::parse(line.begin(), line.end(), nullptr, false);
  if (json.is_discarded() || !json.is_object()) return facts;
  const auto version = json.find("version");
  if (version == json.end() || *version != kProtocolVersion) return facts;
  facts.valid = true;
  if (json.contains("event")) {
    facts.isEvent = true;
    return facts;
  }
  const auto ok = json.find("ok");
  const auto exitCode = json.find("exit");
  facts.ok = ok != json.end() && ok->is_boolean() && ok->get<bool>();
  if (exitCode != json.end() && exitCode->is_number_integer()) {
    const auto code = exitCode->get<long long>();
    facts.exitCode = code >= 0 && code <= 4 ? static_cast<int>(code) : kExitRefused;
  } else {
    facts.exitCode = facts.ok ? kExitDone : kExitRefused;
  }
  const auto error = json.find("error");
  if (error != json.end() && error->is_string()) facts.error = error->get<std::string>();
  return facts;
}

}  // namespace nerivo::cli
