/*
 * Builds the history store's values: a stable key for each run record, a firmware upgrade entry,
 * and the image name of a run. It decides whether a history location is a PostgreSQL connection
 * string or a SQLite file and opens it accordingly. Password masking finds password spans in a
 * connection string, in both URI and key=value forms, and blanks them in the string or in any text
 * that quotes it. BinomialTail and MarkOutliers flag ports whose failures are unlikely at the
 * box's pooled failure rate.
 */
#include "app/history/HistoryStore.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "app/UserFolders.h"

namespace nerivo::history {

namespace {

// FNV-1a over the record's values, each text led by its length.
class Digest {
 public:
  // The length prefix keeps field boundaries apart: "ab" then "c" hashes differently from "a" then
  // "bc".
  void Add(const std::string& text) {
    Add(static_cast<int64_t>(text.size()));
    for (const char c : text) Byte(static_cast<unsigned char>(c));
  }
  // Bytes are taken low byte first from the 64-bit value, so the digest does not depend on the
  // host's byte order.
  void Add(int64_t value) {
    for (int i = 0; i < 8; ++i) Byte(static_cast<unsigned char>(static_cast<uint64_t>(value) >> (8 * i)));
  }
  // A double is hashed by its bit pattern, so equal values stored as JSON and read back produce
  // the same bytes.
  void Add(double value) {
    int64_t bits = 0;
    std::memcpy(&bits, &value, sizeof bits);
    Add(bits);
  }
  void Add(const CardRecord& c) {
    for (const int64_t n : {int64_t{c.module}, int64_t{c.port}, int64_t{c.state}, c.capacitySectors}) Add(n);
    for (const std::string* t : {&c.stateName, &c.productName, &c.manufacturerId, &c.revision, &c.cardSerial,
                                 &c.manufacturingDate, &c.specVersion, &c.capacity}) {
      Add(*t);
    }
  }
  // Starts at the FNV-1a offset basis; RunKey reads the finished value directly.
  uint64_t value = 14695981039346656037ULL;

 private:
  void Byte(unsigned char b) {
    value ^= b;
    value *= 1099511628211ULL;
  }
};

}  // namespace

// The key has the form serial_start_end_digest. For example, serial "ABC", start 100 and end 160
// give "ABC_100_160_" followed by 16 hex digits.
std::string RunKey(const RunRecord& r) {
  // Two short runs of one box may start and end within the same seconds;
  // a digest of the record's values tells them apart. It takes the values
  // as the record's JSON file keeps them, so that a run stored as it ends
  // and its file imported later have the same key.
  Digest d;
  // The order and set of values hashed define the key. Changing either gives a different key for
  // the same run, so runs stored earlier would no longer be matched.
  for (const std::string* t : {&r.model, &r.serialNumber, &r.motherboardFirmware, &r.finalStateName}) d.Add(*t);
  for (const int64_t n : {int64_t{r.duplicationCount}, int64_t{r.doneSectors}, int64_t{r.totalSectors},
                          int64_t{r.finalState}, r.elapsedSeconds, static_cast<int64_t>(r.ended)}) {
    d.Add(n);
  }
  d.Add(r.averageSpeedMBps);
  for (const ModuleRecord& m : r.modules) {
    d.Add(int64_t{m.module});
    d.Add(m.name);
    d.Add(m.firmware);
    d.Add(int64_t{m.error});
  }
  const SettingsRecord& s = r.settings;
  for (const int64_t n : {int64_t{s.mode}, int64_t{s.dataSource}, int64_t{s.microSdMode}, int64_t{s.masterSizeRule},
                          int64_t{s.slaveSizeRule}, int64_t{s.customSize}, int64_t{s.customUnit},
                          int64_t{s.customSizeValue}, int64_t{s.customOffsetValue}, s.customSizeSectors,
                          s.customOffsetSectors, int64_t{s.mediaTest}, int64_t{s.mediaTestThousandths},
                          int64_t{s.recovery}, int64_t{s.recoveryAttempts}, int64_t{s.allowedRecoveries}}) {
    d.Add(n);
  }
  d.Add(s.pattern);
  d.Add(int64_t{r.source.kind});
  d.Add(r.source.text);
  // The master card is hashed only when one is present.
  if (r.source.masterCard) d.Add(*r.source.masterCard);
  if (r.source.kind == 1) {
    const SourceFacts& i = r.source.image;
    d.Add(Utf8Text(i.imagePath));  // as the file writes it
    d.Add(i.imageBytes);
    d.Add(i.imageSha256);
    d.Add(i.fileBytes);
    d.Add(int64_t{i.fileChanged});
    d.Add(i.imageNote);
  }
  if (r.source.kind == 2) d.Add(r.source.pattern);
  for (const CardRecord& c : r.ports) {
    d.Add(c);
    d.Add(static_cast<int64_t>(c.result));
  }
  char text[17];
  // Zero-padded to 16 lower-case hex digits, so every key's digest part has the same width.
  std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(d.value));
  return r.serialNumber + "_" + std::to_string(static_cast<int64_t>(r.start)) + "_" +
         std::to_string(static_cast<int64_t>(r.end)) + "_" + text;
}

UpgradeRecord UpgradeOf(const SystemState& sys, int module, const std::string& fileName, int64_t fileBytes,
                        const std::string& sha256, const std::string& result) {
  UpgradeRecord u;
  // The upgrade is stamped with the current time, not a time from the box.
  u.when = std::time(nullptr);
  char serial[16] = {};
  // Each call writes two lower-case hex digits and a NUL, which the next call overwrites, leaving
  // 12 digits in the 16-byte buffer.
  for (int i = 0; i < 6; ++i) std::snprintf(serial + 2 * i, 3, "%02x", sys.serialNumber[i]);
  u.boxSerial = serial;
  u.model = Utf8Text(FieldText(sys.model));
  u.module = module;
  u.fileName = Utf8Text(fileName);
  u.fileBytes = fileBytes;
  u.sha256 = sha256;
  u.result = Utf8Text(result);
  return u;
}

// Empty for runs without an image source. Otherwise it is the text after the last '/', or the
// whole path when it has none.
std::string ImageName(const RunRecord& record) {
  if (record.source.kind != 1) return {};
  const std::string& path = record.source.image.imagePath;
  const std::size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

bool IsPostgresLocation(const std::string& location) {
  // A file's path starts with a folder; a key=value connection string
  // ("host=... dbname=...") does not.
  return location.rfind("postgresql://", 0) == 0 || location.rfind("postgres://", 0) == 0 ||
         (!location.empty() && location[0] != '/' && location.find('=') != std::string::npos);
}

namespace {

struct Span {
  std::size_t begin;
  std::size_t end;
};

// Returns -1 for anything that is not a hex digit, so callers can check a pair before decoding it.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A '%' is decoded only when two hex digits follow, so "p%40ss" gives "p@ss" while a bare "%" or
// "%4" at the end is copied unchanged.
std::string PercentDecoded(const std::string& text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && HexValue(text[i + 1]) >= 0 && HexValue(text[i + 2]) >= 0) {
      out += static_cast<char>(HexValue(text[i + 1]) * 16 + HexValue(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

// Where the passwords are in a connection string.
std::vector<Span> PasswordSpans(const std::string& c) {
  std::vector<Span> spans;
  const std::size_t scheme = c.find("://");
  if (scheme != std::string::npos && (c.rfind("postgresql://", 0) == 0 || c.rfind("postgres://", 0) == 0)) {
    const std::size_t authority = scheme + 3;
    const std::size_t authorityEnd = std::min(c.find('/', authority), c.find('?', authority));
    const std::size_t at = c.rfind('@', authorityEnd == std::string::npos ? c.size() : authorityEnd);
    if (at != std::string::npos && at >= authority) {
      const std::size_t colon = c.find(':', authority);
      if (colon != std::string::npos && colon < at) spans.push_back({colon + 1, at});
    }
    // "?password=...&..."
    const std::size_t query = c.find('?', authority);
    // Walks each '&'-separated query parameter and takes the value of every one named password.
    for (std::size_t at2 = query; at2 != std::string::npos && at2 < c.size();) {
      const std::size_t name = at2 + 1;
      const std::size_t next = c.find('&', name);
      const std::size_t end = next == std::string::npos ? c.size() : next;
      if (c.compare(name, 9, "password=") == 0) spans.push_back({name + 9, end});
      at2 = next;
    }
    return spans;
  }
  // key = value pairs; a value may be quoted with backslash escapes.
  std::size_t i = 0;
  while (i < c.size()) {
    while (i < c.size() && std::isspace(static_cast<unsigned char>(c[i]))) ++i;
    const std::size_t keyBegin = i;
    while (i < c.size() && c[i] != '=' && !std::isspace(static_cast<unsigned char>(c[i]))) ++i;
    const std::string key = c.substr(keyBegin, i - keyBegin);
    while (i < c.size() && std::isspace(static_cast<unsigned char>(c[i]))) ++i;
    if (i >= c.size() || c[i] != '=') {
      // Only at the end of the text can no key char be consumed, and stepping past it there lets
      // the loop finish.
      if (i == keyBegin) ++i;
      continue;
    }
    ++i;
    while (i < c.size() && std::isspace(static_cast<unsigned char>(c[i]))) ++i;
    std::size_t valueBegin = i;
    std::size_t valueEnd = i;
    if (i < c.size() && c[i] == '\'') {
      valueBegin = ++i;
      while (i < c.size() && c[i] != '\'') i += c[i] == '\\' ? 2 : 1;
      // Clamped because an unterminated value ending in a backslash steps i past the end.
      valueEnd = std::min(i, c.size());
      ++i;
    } else {
      while (i < c.size() && !std::isspace(static_cast<unsigned char>(c[i]))) ++i;
      valueEnd = i;
    }
    if (key == "password") spans.push_back({valueBegin, valueEnd});
  }
  return spans;
}

void ReplaceAll(std::string& text, const std::string& what, const std::string& with) {
  if (what.empty()) return;
  // The search resumes after the inserted text, so a replacement that itself contains `what`
  // cannot be matched again.
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + with.size())) {
    text.replace(at, what.size(), with);
  }
}

}  // namespace

std::string MaskPassword(const std::string& connection) {
  std::string masked = connection;
  std::vector<Span> spans = PasswordSpans(connection);
  // From the back, so that the places before stay right.
  std::sort(spans.begin(), spans.end(), [](const Span& a, const Span& b) { return a.begin > b.begin; });
  for (const Span& s : spans) masked.replace(s.begin, s.end - s.begin, "****");
  return masked;
}

std::string MaskPasswordIn(const std::string& text, const std::string& connection) {
  std::string masked = text;
  // The whole connection string is masked first. Then each password is masked alone, both raw and
  // percent-decoded, for texts such as error messages that quote only the password. An empty
  // password is skipped by ReplaceAll.
  ReplaceAll(masked, connection, MaskPassword(connection));
  for (const Span& s : PasswordSpans(connection)) {
    const std::string password = connection.substr(s.begin, s.end - s.begin);
    ReplaceAll(masked, password, "****");
    ReplaceAll(masked, PercentDecoded(password), "****");
  }
  return masked;
}

// P(X >= k) for X binomial with n trials and probability p. Each term is computed in logs through
// lgamma, so large n does not overflow the factorials. For example, n=2, k=1, p=0.5 sums 0.5 +
// 0.25 = 0.75.
double BinomialTail(int n, int k, double p) {
  if (k <= 0) return 1.0;
  if (k > n) return 0.0;
  if (p <= 0.0) return 0.0;
  if (p >= 1.0) return 1.0;
  double sum = 0.0;
  const double lp = std::log(p);
  const double lq = std::log1p(-p);
  const double lnFactorialN = std::lgamma(n + 1.0);
  for (int i = k; i <= n; ++i) {
    const double term =
        std::exp(lnFactorialN - std::lgamma(i + 1.0) - std::lgamma(n - i + 1.0) + i * lp + (n - i) * lq);
    sum += term;
    // Past the mean the terms only shrink: stop once they no longer count.
    if (i > n * p && term < sum * 1e-17) break;
  }
  // Clamped because rounding across many terms can push the sum slightly above 1.
  return std::min(1.0, sum);
}

void MarkOutliers(BoxHealth& health, const OutlierRule& rule) {
  int written = 0;
  int failed = 0;
  std::vector<double> rates;
  for (PortHealth& p : health.ports) {
    // A port with nothing written gets rate 0 and is left out of the median and the port count.
    p.failureRate = p.written > 0 ? static_cast<double>(p.failed) / p.written : 0.0;
    written += p.written;
    failed += p.failed;
    if (p.written > 0) rates.push_back(p.failureRate);
  }
  // The pooled rate is total failures over total writes across the box, which is the rate each
  // port is tested against.
  health.pooledRate = written > 0 ? static_cast<double>(failed) / written : 0.0;
  health.medianRate = 0.0;
  if (!rates.empty()) {
    std::sort(rates.begin(), rates.end());
    const std::size_t mid = rates.size() / 2;
    // For an even count the two middle rates are averaged, so {0, 0.02, 0.04, 0.1} gives 0.03.
    health.medianRate = rates.size() % 2 == 1 ? rates[mid] : (rates[mid - 1] + rates[mid]) / 2.0;
  }
  // The significance is divided by the number of ports tested: 0.05 over 4 ports with writes gives
  // 0.0125.
  const double threshold = rates.empty() ? 0.0 : rule.significance / static_cast<double>(rates.size());
  for (PortHealth& p : health.ports) {
    p.chance = BinomialTail(p.written, p.failed, health.pooledRate);
    // An outlier needs at least minFailures failures and a rate above the median, as well as a
    // tail chance below the threshold, so one failure on a little-used port is not flagged.
    p.outlier =
        p.written > 0 && p.failed >= rule.minFailures && p.failureRate > health.medianRate && p.chance < threshold;
  }
}

// The same location test as IsPostgresLocation picks the back end.
OpenOutcome OpenHistory(const std::string& location) {
  return IsPostgresLocation(location) ? OpenPostgresHistory(location) : OpenSqliteHistory(location);
}

// Empty when no data folder is found; otherwise it names the history.db file in the data folder's
// nerivo-manager directory.
std::string DefaultHistoryPath() {
  const std::string data = XdgFolder("XDG_DATA_HOME", ".local/share");
  return data.empty() ? std::string() : data + "/nerivo-manager/history.db";
}

}  // namespace nerivo::history
