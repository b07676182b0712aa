// Reading a run record's files back in the tests: the CSV as rows of fields
// by RFC 4180, the HTML through an XML parser (the page is written as
// well-formed XML, so any unbalanced or unescaped markup shows).
#pragma once

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace record_check {

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Rows of fields; `ok` false when a quoted field is left open or a quote
// stands inside an unquoted field. Records end in CRLF.
struct Csv {
  std::vector<std::vector<std::string>> rows;
  bool ok = true;
  bool bom = false;
};

inline Csv ParseCsv(std::string text) {
  Csv csv;
  if (text.rfind("\xEF\xBB\xBF", 0) == 0) {
    csv.bom = true;
    text.erase(0, 3);
  }
  std::vector<std::string> row;
  std::string field;
  bool quoted = false;
  bool wasQuoted = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (quoted) {
      if (c == '"' && i + 1 < text.size() && text[i + 1] == '"') {
        field += '"';
        ++i;
      } else if (c == '"') {
        quoted = false;
      } else {
        field += c;
      }
    } else if (c == '"') {
      if (!field.empty() || wasQuoted) csv.ok = false;
      quoted = wasQuoted = true;
    } else if (c == ',') {
      row.push_back(field);
      field.clear();
      wasQuoted = false;
    } else if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') {
      row.push_back(field);
      csv.rows.push_back(row);
      row.clear();
      field.clear();
      wasQuoted = false;
      ++i;
    } else if (c == '\n' || c == '\r') {
      csv.ok = false;  // a bare line break outside quotes
    } else {
      field += c;
    }
  }
  if (quoted || !field.empty() || !row.empty()) csv.ok = false;
  return csv;
}

// xmllint's complaints about the page read as XML; empty when it is well-formed.
inline std::string XmlProblems(const std::string& path) {
  std::string output;
  if (FILE* pipe = popen(("xmllint --noout '" + path + "' 2>&1; echo \"exit=$?\"").c_str(), "r")) {
    char buffer[512];
    while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) output += buffer;
    pclose(pipe);
  }
  return output == "exit=0\n" ? std::string() : output;
}

}  // namespace record_check
