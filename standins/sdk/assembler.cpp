/*
 * Assembles source text into a 32-bit ELF object with relocations, plus JSON lists of its sections
 * and symbols. assemble() strips comments, runs the whole text through the Preprocessor, then
 * feeds the surviving lines to the Assembler in source order. Statements append bytes to the
 * current section and record a fixup wherever a value depends on an expression.
 * Assembler::finish(), called once at the end, reduces each expression to a number patched in
 * place or to a relocation. Line numbers travel with the text through the stages, so errors can
 * name the source line.
 */
#include "assembler.hpp"

#include <elf.h>
#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <cctype>
#include <cstring>
#include <filesystem>
#include <optional>
#include <set>
#include <span>

#include "kernel_effects/description.hpp"
#include "platform/elf32_writer.hpp"
#include "platform/numbers.hpp"

namespace nuv_sdk {

namespace {

constexpr std::uint16_t kVorlanthMachine = 0xF8;
constexpr std::uint32_t kMaxAlignment = 16;

using Fail = std::unexpected<std::string>;

// The cast is needed because the <cctype> functions are undefined for negative values other than
// EOF, which a plain char may hold for bytes above 0x7F.
bool is_identifier_start(char c) {
  return std::isalpha(static_cast<unsigned char>(c)) || c == '_';
}
bool is_identifier_char(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '_';
}
// Symbols may also contain `.` and `$`, which macro names may not. The preprocessor therefore
// splits `.size` into a dot and the word `size`, while the label scan and the expression parser
// read it as one name.
bool is_symbol_start(char c) {
  return is_identifier_start(c) || c == '.' || c == '$';
}
bool is_symbol_char(char c) {
  return is_identifier_char(c) || c == '.' || c == '$';
}

// Returns an owned copy, empty when the text is blank throughout. Dropping `\r` lets sources with
// CRLF line ends through.
std::string trim(std::string_view text) {
  const auto begin = text.find_first_not_of(" \t\r");
  if (begin == std::string_view::npos) return {};
  const auto end = text.find_last_not_of(" \t\r");
  return std::string(text.substr(begin, end - begin + 1));
}

// Replaces comments with blanks, keeping line breaks and string literals.
std::expected<std::string, std::pair<std::size_t, std::string>> strip_comments(
    std::string_view text) {
  // Line breaks inside comments are copied, so line numbers counted in the result match those of
  // the input. The error pair holds such a number and the message.
  std::string out;
  out.reserve(text.size());
  std::size_t line = 1;
  for (std::size_t i = 0; i < text.size();) {
    const char c = text[i];
    if (c == '"') {
      out += c;
      for (++i; i < text.size() && text[i] != '"' && text[i] != '\n'; ++i) {
        // An escaped character is copied together with its backslash, so `\"` does not end the
        // string. A backslash right before a line break is not taken as an escape, which leaves
        // the break to end the loop and be reported.
        if (text[i] == '\\' && i + 1 < text.size() && text[i + 1] != '\n') out += text[i++];
        out += text[i];
      }
      if (i >= text.size() || text[i] == '\n')
        return std::unexpected(std::pair(line, "unterminated string"));
      out += text[i++];
    } else if (c == '/' && i + 1 < text.size() && text[i + 1] == '/') {
      while (i < text.size() && text[i] != '\n') ++i;
    } else if (c == '/' && i + 1 < text.size() && text[i + 1] == '*') {
      // The error names the line where the comment opens, because `line` has moved on by the time
      // the end of the text is reached.
      const std::size_t start_line = line;
      i += 2;
      while (i + 1 < text.size() && !(text[i] == '*' && text[i + 1] == '/')) {
        if (text[i] == '\n') {
          out += '\n';
          ++line;
        }
        ++i;
      }
      if (i + 1 >= text.size())
        return std::unexpected(std::pair(start_line, "unterminated comment"));
      out += ' ';
      i += 2;
    } else {
      if (c == '\n') ++line;
      out += c;
      ++i;
    }
  }
  return out;
}

// ---------------------------------------------------------------------------------------------
// Preprocessor

class Preprocessor {
 public:
  // Seeds the macro table from the command line. A name given twice keeps its later value, and a
  // `#define` in the source can replace it again.
  explicit Preprocessor(const std::vector<std::pair<std::string, std::string>>& defines) {
    for (const auto& [name, value] : defines) macros_[name] = value;
  }

  // One source line; appends what it yields to `lines`.
  std::expected<void, std::string> line(std::size_t number, const std::string& raw,
                                        std::vector<std::pair<std::size_t, std::string>>& lines) {
    const std::string text = trim(raw);
    // Directives are handled even in a skipped region, since nested #ifdef and #endif lines must
    // still be paired there.
    if (text.starts_with('#')) return directive(trim(std::string_view(text).substr(1)));
    if (!active() || text.empty()) return {};
    std::set<std::string> expanding;
    auto expanded = expand(text, expanding, 0);
    if (!expanded) return std::unexpected(expanded.error());
    // The number is stored with the text because blank, skipped and directive lines leave gaps in
    // `lines`.
    lines.emplace_back(number, std::move(*expanded));
    return {};
  }

  // To be called after the last line: a condition still open then was never closed.
  std::expected<void, std::string> finish() const {
    if (!conditions_.empty()) return std::unexpected("missing #endif");
    return {};
  }

  Faults faults;

 private:
  // One open #ifdef or #ifndef. `enclosing_active` is fixed when it opens, so active() can judge
  // by the innermost entry alone. `taken` says whether the current branch is the chosen one, and
  // `seen_else` is there to refuse a second #else.
  struct Condition {
    bool enclosing_active;
    bool taken;
    bool seen_else;
  };

  bool active() const {
    return conditions_.empty() || (conditions_.back().enclosing_active && conditions_.back().taken);
  }

  std::expected<void, std::string> directive(const std::string& text) {
    const std::string name = first_word(text);
    const std::string rest = trim(std::string_view(text).substr(name.size()));
    if (name == "ifdef" || name == "ifndef") {
      const std::string macro = first_word(rest);
      if (macro.empty()) return std::unexpected(fmt::format("#{} needs a macro name", name));
      const bool defined = macros_.contains(macro);
      conditions_.push_back({active(), name == "ifdef" ? defined : !defined, false});
      return {};
    }
    if (name == "else") {
      if (conditions_.empty() || conditions_.back().seen_else) {
        return std::unexpected("#else without #ifdef");
      }
      // Flipping `taken` is harmless inside a skipped outer region, where `enclosing_active` is
      // false and keeps both branches inactive.
      conditions_.back().taken = !conditions_.back().taken;
      conditions_.back().seen_else = true;
      return {};
    }
    if (name == "endif") {
      if (conditions_.empty()) return std::unexpected("#endif without #ifdef");
      conditions_.pop_back();
      return {};
    }
    // The directives below have effects, so a skipped region passes over them, including #error
    // and names that are not supported.
    if (!active()) return {};
    if (name == "define") {
      const std::string macro = first_word(rest);
      if (macro.empty() || !is_identifier_start(macro[0])) {
        return std::unexpected("#define needs a macro name");
      }
      // Macros take no arguments: whatever follows the name is the value, so `#define F(x) 1`
      // defines F as `(x) 1`. Defining a name again replaces its value without complaint.
      macros_[macro] = trim(std::string_view(rest).substr(macro.size()));
      return {};
    }
    if (name == "undef") {
      macros_.erase(first_word(rest));
      return {};
    }
    if (name == "error") return std::unexpected(fmt::format("#error {}", rest));
    if (name == "pragma") return pragma(rest);
    return std::unexpected(fmt::format("unsupported directive #{}", name));
  }

  static std::string first_word(const std::string& text) {
    std::size_t end = 0;
    while (end < text.size() && is_identifier_char(text[end])) ++end;
    return text.substr(0, end);
  }

  std::expected<void, std::string> pragma(const std::string& text) {
    std::vector<std::string> words;
    for (std::size_t i = 0; i < text.size();) {
      while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
      std::size_t start = i;
      while (i < text.size() && !std::isspace(static_cast<unsigned char>(text[i]))) ++i;
      if (i > start) words.push_back(text.substr(start, i - start));
    }
    if (words.empty() || words[0] != "ombc") return {};  // other tools' pragmas
    if (words.size() < 3 || words[1] != "fault") {
      return std::unexpected(fmt::format("unknown #pragma ombc {}", text.substr(4)));
    }
    // A missing word, text that does not parse and a value above 0xFFFF all give nullopt, so the
    // caller has a single case to report.
    auto number = [&](std::size_t index) -> std::optional<int> {
      if (index >= words.size()) return std::nullopt;
      const auto value = nuv_platform::parse_u64(words[index]);
      if (!value || *value > 0xFFFF) return std::nullopt;
      return static_cast<int>(*value);
    };
    std::size_t at = 2;
    Faults::Step* step = &faults.compile;
    if (words[at] == "extract")
      step = &faults.extract, ++at;
    else if (words[at] == "metadata")
      step = &faults.metadata, ++at;
    if (at >= words.size()) return std::unexpected("incomplete #pragma ombc fault");
    const std::string& action = words[at];
    if (action == "exit" || action == "signal") {
      const auto value = number(at + 1);
      if (!value)
        return std::unexpected(fmt::format("#pragma ombc fault {} needs a number", action));
      *step = {action == "exit" ? Faults::Action::Exit : Faults::Action::Signal, *value};
      return {};
    }
    // Only the compile step accepts this action and `object`. For extract and metadata control
    // falls through to the unknown-fault error at the end.
    if (action == "no-output" && step == &faults.compile) {
      *step = {Faults::Action::NoOutput, 0};
      return {};
    }
    if (action == "object" && step == &faults.compile && at + 1 < words.size()) {
      const std::string& kind = words[at + 1];
      if (kind == "machine") {
        const auto value = number(at + 2);
        if (!value) return std::unexpected("#pragma ombc fault object machine needs a number");
        faults.machine = static_cast<std::uint16_t>(*value);
      } else if (kind != "elf64" && kind != "big-endian" && kind != "truncated" &&
                 kind != "corrupt") {
        return std::unexpected(fmt::format("unknown object fault {}", kind));
      }
      faults.object = kind;
      return {};
    }
    return std::unexpected(fmt::format("unknown fault {}", action));
  }

  // Replaces macro names from left to right, expanding each value recursively before it is
  // appended. A name already in `expanding` is copied as it stands, which ends cycles: with A
  // defined as B and B as A, the text `A` leads to B, then back to A, and stops there.
  std::expected<std::string, std::string> expand(const std::string& text,
                                                 std::set<std::string>& expanding, int depth) {
    // A long chain of different macros is no cycle, so it needs this limit of its own.
    if (depth > 32) return std::unexpected("macro expansion is too deep");
    std::string out;
    for (std::size_t i = 0; i < text.size();) {
      const char c = text[i];
      if (c == '"') {
        // String literals pass through unchanged. An escape advances by two and may step beyond
        // the end, which the min() below brings back into range.
        const std::size_t start = i++;
        while (i < text.size() && text[i] != '"') i += text[i] == '\\' ? 2 : 1;
        i = std::min(i + 1, text.size());
        out += text.substr(start, i - start);
      } else if (std::isdigit(static_cast<unsigned char>(c))) {
        // A number takes its trailing letters with it, so the `x10` in `0x10` is not looked up as
        // a macro.
        const std::size_t start = i;
        while (i < text.size() && is_identifier_char(text[i])) ++i;
        out += text.substr(start, i - start);
      } else if (is_identifier_start(c)) {
        const std::size_t start = i;
        while (i < text.size() && is_identifier_char(text[i])) ++i;
        const std::string word = text.substr(start, i - start);
        const auto macro = macros_.find(word);
        if (macro == macros_.end() || expanding.contains(word)) {
          out += word;
          continue;
        }
        expanding.insert(word);
        auto replaced = expand(macro->second, expanding, depth + 1);
        // Removed again so that a second use later in the same text is expanded too.
        expanding.erase(word);
        if (!replaced) return replaced;
        out += *replaced;
      } else {
        out += c;
        ++i;
      }
    }
    return out;
  }

  std::map<std::string, std::string> macros_;
  std::vector<Condition> conditions_;
};

// ---------------------------------------------------------------------------------------------
// Expressions: constant + sum of coefficient × symbol, with "." as the current position.

struct Expression {
  // The form is linear so that labels without a position yet can take part: `end - start + 4`
  // becomes constant 4 with coefficients 1 for end and -1 for start. A name that cancels, as in `a
  // - a`, stays in the map with coefficient 0, so code that walks the map has to skip such
  // entries.
  std::int64_t constant = 0;
  std::map<std::string, std::int64_t> symbols;  // name -> coefficient
  std::int64_t dot = 0;                         // coefficient of "."
};

// into += factor × value; false where that leaves the 64-bit range.
[[nodiscard]] bool accumulate(std::int64_t& into, std::int64_t factor, std::int64_t value) {
  // When the product overflows, `into` is untouched; when the addition does, it holds the wrapped
  // sum. Callers must therefore drop the value on failure.
  std::int64_t product;
  return !__builtin_mul_overflow(factor, value, &product) &&
         !__builtin_add_overflow(into, product, &into);
}

constexpr const char* kOverflow = "expression overflows 64 bits";

// Recursive descent: sum() adds and subtracts terms, and operand() reads a number, a symbol, `.`,
// a negation or a sum in parentheses. There is no multiplication. The text is held as a view and
// `at_` moves forward through it, so the text must outlive the parser, and each parser serves one
// parse().
class ExpressionParser {
 public:
  explicit ExpressionParser(std::string_view text) : text_(text) {}

  std::expected<Expression, std::string> parse() {
    auto result = sum();
    if (!result) return result;
    skip();
    // Text left over after a complete sum is an error, as in `4 5` or `a * 2`.
    if (at_ != text_.size())
      return Fail(fmt::format("unexpected `{}` in expression", text_.substr(at_)));
    return result;
  }

 private:
  void skip() {
    while (at_ < text_.size() && std::isspace(static_cast<unsigned char>(text_[at_]))) ++at_;
  }

  // into += sign × term; false where a part leaves the 64-bit range.
  [[nodiscard]] static bool add(Expression& into, const Expression& term, std::int64_t sign) {
    if (!accumulate(into.constant, sign, term.constant) || !accumulate(into.dot, sign, term.dot)) {
      return false;
    }
    // operator[] starts a name that `into` lacks at 0, so new and known symbols need no separate
    // treatment.
    return std::ranges::all_of(term.symbols, [&](const auto& symbol) {
      return accumulate(into.symbols[symbol.first], sign, symbol.second);
    });
  }

  std::expected<Expression, std::string> sum() {
    auto first = term();
    if (!first) return first;
    // Terms fold in from the left: `10 - 4 + 1` gives 6 and then 7.
    Expression result = *first;
    for (;;) {
      skip();
      if (at_ >= text_.size() || (text_[at_] != '+' && text_[at_] != '-')) return result;
      const std::int64_t sign = text_[at_++] == '+' ? 1 : -1;
      auto next = term();
      if (!next) return next;
      if (!add(result, *next, sign)) return Fail(kOverflow);
    }
  }

  // Each level of parentheses or unary minus is a level of recursion here; the bound keeps a
  // runaway source from exhausting the stack.
  std::expected<Expression, std::string> term() {
    // The count falls again after each operand, so it limits nesting and not the length of a flat
    // sum.
    if (++depth_ > 256) return Fail("expression nests too deeply");
    auto result = operand();
    --depth_;
    return result;
  }

  std::expected<Expression, std::string> operand() {
    skip();
    if (at_ >= text_.size()) return Fail("missing operand");
    const char c = text_[at_];
    if (c == '-') {
      ++at_;
      // Going through term() and not sum() binds the minus to one operand: `-a + b` means (-a) +
      // b.
      auto inner = term();
      if (!inner) return inner;
      Expression negated;
      if (!add(negated, *inner, -1)) return Fail(kOverflow);
      return negated;
    }
    if (c == '(') {
      ++at_;
      auto inner = sum();
      if (!inner) return inner;
      skip();
      if (at_ >= text_.size() || text_[at_] != ')') return Fail("missing `)`");
      ++at_;
      return inner;
    }
    if (std::isdigit(static_cast<unsigned char>(c))) {
      const std::size_t start = at_;
      while (at_ < text_.size() && is_identifier_char(text_[at_])) ++at_;
      // Letters are read along with the digits, so `12ab` is judged as one word instead of
      // splitting into 12 and a symbol.
      const auto word = text_.substr(start, at_ - start);
      const auto value = nuv_platform::parse_u64(word);
      // The upper limit lies well inside the signed 64-bit range, so the cast below keeps the
      // value.
      if (!value || *value > 0xFFFFFFFFFFFFull) return Fail(fmt::format("bad number {}", word));
      Expression result;
      result.constant = static_cast<std::int64_t>(*value);
      return result;
    }
    // A dot is the current position when no symbol character follows it: `. - f` qualifies, while
    // `.L1` is read as a symbol.
    if (c == '.' && (at_ + 1 >= text_.size() || !is_symbol_char(text_[at_ + 1]))) {
      ++at_;
      Expression result;
      result.dot = 1;
      return result;
    }
    if (is_symbol_start(c)) {
      const std::size_t start = at_;
      while (at_ < text_.size() && is_symbol_char(text_[at_])) ++at_;
      Expression result;
      result.symbols[std::string(text_.substr(start, at_ - start))] = 1;
      return result;
    }
    return Fail(fmt::format("unexpected `{}` in expression", c));
  }

  std::string_view text_;
  std::size_t at_ = 0;
  int depth_ = 0;
};

// ---------------------------------------------------------------------------------------------
// Assembler

// What a field holds, named by the relocation type that fills it.
enum class Field : std::uint32_t {
  // These numbers are written to the object as relocation types, so they are part of the file
  // format and cannot be renumbered freely.
  Byte = 1,
  Half = 2,
  Low20 = 3,
  Word = 4,
  Quad = 5,
  ImageWords16 = 6,
  Words18 = 7,
  Words19 = 8,
  ImageWordsSplit = 9,
  Eighths16 = 14,
  Sixteenths16 = 15,
  ThirtySeconds16 = 16,
  Low21 = 17,
};

// Bytes the field occupies in its section. The default covers the word-sized fields, including
// those that fill some bits of an instruction, so a new field of another size needs its own case.
std::size_t field_size(Field field) {
  switch (field) {
    case Field::Byte:
      return 1;
    case Field::Half:
    case Field::ImageWords16:
    case Field::Eighths16:
    case Field::Sixteenths16:
    case Field::ThirtySeconds16:
      return 2;
    case Field::Quad:
      return 8;
    default:
      return 4;
  }
}

// Contents live in `data`, except in a SHT_NOBITS section, which merely counts bytes in
// `nobits_size`; size() picks the right one and is also the offset of the next item. `alignment`
// is the largest `.align` seen, and `flag_text` keeps the flag letters as first written for the
// JSON list.
struct Section {
  std::string name;
  std::uint32_t type = SHT_PROGBITS;
  std::uint32_t flags = 0;
  std::string flag_text;
  std::uint32_t alignment = 1;
  std::vector<std::uint8_t> data;
  std::uint32_t nobits_size = 0;

  std::uint32_t size() const {
    return type == SHT_NOBITS ? nobits_size : static_cast<std::uint32_t>(data.size());
  }
};

// A place whose value waits for finish(), when labels and bindings are known. `offset` is both
// where the field starts and what `.` means in the expression. `.size` uses the same type to carry
// its value, without patching any bytes.
struct Fixup {
  std::size_t line;
  std::size_t section;
  std::uint32_t offset;
  Field field;
  Expression expression;
};

struct Label {
  std::size_t section;
  std::uint32_t offset;
  std::size_t line;
};

// `declared_binding` tells an explicit .globl or .weak from the local default, so a reference to
// an undefined name can make it global without overriding a declared weak. `size` stays empty
// until finish() evaluates the `.size` lines.
struct SymbolInfo {
  std::uint8_t binding = STB_LOCAL;
  bool declared_binding = false;
  std::uint8_t type = STT_NOTYPE;
  std::optional<std::uint32_t> size;
  std::size_t order = 0;  // first appearance
};

// Collects sections, labels and fixups statement by statement. Statements must arrive in source
// order, because labels and `.` take the size the current section has at that moment. An error can
// leave half a statement behind, so the object is not to be used after one.
class Assembler {
 public:
  Assembler(std::string path, const std::vector<std::pair<std::string, std::string>>& defines)
      : path_(std::move(path)), defines_(defines) {}

  std::expected<void, std::string> statement(std::size_t line, std::string_view text) {
    line_ = line;
    // Labels first.
    for (;;) {
      // Each turn peels off one `name:` and tries again, so `a: b: ret` gives both labels the same
      // offset. The colon must follow the name directly.
      std::size_t i = 0;
      while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
      std::size_t end = i;
      if (end < text.size() && is_symbol_start(text[end])) {
        while (end < text.size() && is_symbol_char(text[end])) ++end;
      }
      if (end > i && end < text.size() && text[end] == ':') {
        if (auto defined = define_label(std::string(text.substr(i, end - i))); !defined) {
          return defined;
        }
        text = text.substr(end + 1);
        continue;
      }
      break;
    }
    const std::string body = trim(text);
    if (body.empty()) return {};
    std::size_t end = 0;
    while (end < body.size() && !std::isspace(static_cast<unsigned char>(body[end]))) ++end;
    const std::string mnemonic = body.substr(0, end);
    auto operands = split_operands(trim(std::string_view(body).substr(end)));
    if (!operands) return std::unexpected(operands.error());
    return dispatch(mnemonic, *operands);
  }

  std::expected<Assembled, std::string> finish(Faults faults);

 private:
  // Splits at commas outside parentheses and strings, and copies an escaped character along with
  // its backslash so that `\"` does not end the string. Blank text means no operands, whereas
  // `a,,b` or a trailing comma yields an empty one.
  static std::expected<std::vector<std::string>, std::string> split_operands(
      const std::string& text) {
    std::vector<std::string> out;
    if (text.empty()) return out;
    std::string current;
    int depth = 0;
    bool quoted = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
      const char c = text[i];
      if (quoted) {
        current += c;
        if (c == '\\' && i + 1 < text.size())
          current += text[++i];
        else if (c == '"')
          quoted = false;
      } else if (c == '"') {
        quoted = true;
        current += c;
      } else if (c == '(') {
        ++depth;
        current += c;
      } else if (c == ')') {
        --depth;
        current += c;
      } else if (c == ',' && depth == 0) {
        out.push_back(trim(current));
        current.clear();
      } else {
        current += c;
      }
    }
    out.push_back(trim(current));
    for (const auto& operand : out) {
      // Later code relies on this: dispatch() reads the first character of a name without a test
      // of its own.
      if (operand.empty()) return Fail("empty operand");
    }
    return out;
  }

  std::expected<void, std::string> expect_count(const std::string& mnemonic,
                                                const std::vector<std::string>& operands,
                                                std::size_t count) {
    if (operands.size() != count) {
      return Fail(fmt::format("{} takes {} operand{}", mnemonic, count, count == 1 ? "" : "s"));
    }
    return {};
  }

  std::expected<std::size_t, std::string> current() {
    if (!current_) return Fail("no section selected (use .section first)");
    return *current_;
  }

  // Finds or creates the record of a name. `order` is the size of the map after the insertion, so
  // it starts at 1 and is unique, as no record is ever erased. References into a std::map survive
  // later insertions.
  SymbolInfo& info(const std::string& name) {
    auto [it, inserted] = symbols_.try_emplace(name);
    if (inserted) it->second.order = symbols_.size();
    return it->second;
  }

  // The label takes the current section size as its offset, so one written before `.align` points
  // at the padding and not behind it. Labels and `.set` constants share one namespace. A label
  // starting with .L gets no symbol record here.
  std::expected<void, std::string> define_label(const std::string& name) {
    auto section = current();
    if (!section) return std::unexpected(section.error());
    if (labels_.contains(name) || absolutes_.contains(name)) {
      return Fail(fmt::format("symbol {} is already defined", name));
    }
    labels_[name] = {*section, sections_[*section].size(), line_};
    if (!name.starts_with(".L")) info(name);
    return {};
  }

  std::expected<void, std::string> select_section(const std::string& name, const std::string& flags,
                                                  const std::string& type_text) {
    // The position of a letter is the index of its bit in kFlagBits, so the two lists must change
    // together.
    static constexpr std::string_view kFlagLetters = "awxMST";
    static constexpr std::uint32_t kFlagBits[] = {SHF_ALLOC, SHF_WRITE,   SHF_EXECINSTR,
                                                  SHF_MERGE, SHF_STRINGS, SHF_TLS};
    std::uint32_t flag_bits = 0;
    for (char f : flags) {
      const auto letter = kFlagLetters.find(f);
      if (letter == std::string_view::npos) {
        return Fail(fmt::format("unknown section flag `{}`", f));
      }
      flag_bits |= kFlagBits[letter];
    }
    static const std::map<std::string, std::uint32_t> kTypes = {{"progbits", SHT_PROGBITS},
                                                                {"nobits", SHT_NOBITS},
                                                                {"note", SHT_NOTE},
                                                                {"init_array", SHT_INIT_ARRAY}};
    const auto known = kTypes.find(type_text);
    if (known == kTypes.end()) return Fail(fmt::format("unknown section type @{}", type_text));
    const std::uint32_t type = known->second;
    // Naming a known section again returns to it and appends. Flags and type must be repeated,
    // since dispatch() takes omitted ones as no flags and progbits: a plain `.section .text` after
    // `.section .text, "ax"` is an error. Bits are compared, so the order of the letters is free.
    for (std::size_t i = 0; i < sections_.size(); ++i) {
      if (sections_[i].name != name) continue;
      if (sections_[i].flags != flag_bits || sections_[i].type != type) {
        return Fail(fmt::format("section {} reopened with other flags or type", name));
      }
      current_ = i;
      return {};
    }
    if (name.empty() || name.find_first_of(" \t\"") != std::string::npos) {
      return Fail(fmt::format("bad section name `{}`", name));
    }
    Section section;
    section.name = name;
    section.type = type;
    section.flags = flag_bits;
    section.flag_text = flags;
    sections_.push_back(std::move(section));
    // Sections are never removed or reordered, so stored indexes stay valid. finish() writes index
    // i as ELF section number i + 1, as number 0 is reserved.
    current_ = sections_.size() - 1;
    return {};
  }

  static std::string unquote(const std::string& text) {
    if (text.size() >= 2 && text.front() == '"' && text.back() == '"') {
      return text.substr(1, text.size() - 2);
    }
    return text;
  }

  // Evaluates an operand whose value is needed at once, such as a size or an alignment. It may use
  // `.set` names from earlier lines only; even the difference of two labels is refused here,
  // although resolve() can work one out later.
  std::expected<std::int64_t, std::string> constant(const std::string& text) {
    auto expression = ExpressionParser(text).parse();
    if (!expression) return std::unexpected(expression.error());
    std::int64_t value = expression->constant;
    if (expression->dot != 0) return Fail(fmt::format("`{}` is not a constant", text));
    for (const auto& [name, coefficient] : expression->symbols) {
      if (coefficient == 0) continue;
      const auto it = absolutes_.find(name);
      if (it == absolutes_.end()) return Fail(fmt::format("`{}` is not a constant", text));
      if (!accumulate(value, coefficient, it->second)) return Fail(kOverflow);
    }
    return value;
  }

  // Extends the current section with zero bytes, or raises the count of a NOBITS section. Adding
  // in 64 bits keeps the test from wrapping, and the limit keeps sizes within the 32-bit offsets
  // used elsewhere. Exactly 16 MiB still passes.
  std::expected<void, std::string> grow(std::size_t bytes) {
    auto index = current();
    if (!index) return std::unexpected(index.error());
    auto& section = sections_[*index];
    if (std::uint64_t{section.size()} + bytes > 0x1000000) {
      return Fail(fmt::format("section {} exceeds 16 MiB", section.name));
    }
    if (section.type == SHT_NOBITS) {
      section.nobits_size += static_cast<std::uint32_t>(bytes);
    } else {
      section.data.resize(section.data.size() + bytes, 0);
    }
    return {};
  }

  // Appends code or data to the current section; a NOBITS section holds neither.
  std::expected<void, std::string> emit(std::span<const std::uint8_t> bytes) {
    auto index = current();
    if (!index) return std::unexpected(index.error());
    auto& section = sections_[*index];
    if (section.type == SHT_NOBITS) {
      return Fail(fmt::format("no data or code in NOBITS section {}", section.name));
    }
    if (auto grown = grow(bytes.size()); !grown) return grown;
    // end() is read after grow(), because the resize may have moved the storage. The bytes
    // overwrite the zeros just added.
    std::ranges::copy(bytes, section.data.end() - static_cast<std::ptrdiff_t>(bytes.size()));
    return {};
  }

  // A field that the expression fills in once every symbol is known; `initial` holds the bits
  // of an instruction word around it.
  std::expected<void, std::string> emit_field(Field field, const std::string& operand,
                                              std::uint32_t initial = 0) {
    std::uint8_t bytes[8] = {};
    // Little-endian, whatever the host. Fields shorter than a word use the leading bytes, and the
    // upper half of a quad stays 0.
    for (std::size_t i = 0; i < 4; ++i) bytes[i] = static_cast<std::uint8_t>(initial >> (8 * i));
    if (auto emitted = emit(std::span(bytes).first(field_size(field))); !emitted) return emitted;
    auto expression = ExpressionParser(operand).parse();
    if (!expression) return std::unexpected(expression.error());
    // The section now ends right behind the field, so its start is the size less the field's
    // length. The emit() above has also made sure that *current_ holds a section.
    const auto offset = sections_[*current_].size() - static_cast<std::uint32_t>(field_size(field));
    fixups_.push_back({line_, *current_, offset, field, std::move(*expression)});
    return {};
  }

  std::expected<void, std::string> emit_word(std::uint32_t word) {
    const std::uint8_t bytes[4] = {
        static_cast<std::uint8_t>(word), static_cast<std::uint8_t>(word >> 8),
        static_cast<std::uint8_t>(word >> 16), static_cast<std::uint8_t>(word >> 24)};
    return emit(bytes);
  }

  // The limit of 15 matches the four bits, 20 to 23, that the instructions give a register.
  static std::expected<std::uint32_t, std::string> register_number(const std::string& text) {
    if (text.size() < 2 || text[0] != 'm') return Fail(fmt::format("`{}` is not a register", text));
    const auto number = nuv_platform::parse_decimal_u64(std::string_view(text).substr(1));
    if (!number || *number > 15) return Fail(fmt::format("`{}` is not a register m0..m15", text));
    return static_cast<std::uint32_t>(*number);
  }

  // `%op(expression)` on a data directive selects a relocated field other than the plain one.
  static std::optional<std::pair<Field, std::string>> operator_field(const std::string& operand) {
    static const std::pair<const char*, Field> operators[] = {
        {"%imagewords", Field::ImageWords16},
        {"%words18", Field::Words18},
        {"%words19", Field::Words19},
        {"%imagesplit", Field::ImageWordsSplit},
        {"%eighths", Field::Eighths16},
        {"%sixteenths", Field::Sixteenths16},
        {"%thirtyseconds", Field::ThirtySeconds16},
        {"%low20", Field::Low20},
        {"%low21", Field::Low21},
    };
    for (const auto& [name, field] : operators) {
      // The parenthesis is part of the comparison, so an operator name has to match in full.
      // `%low21(buf+4)` yields Low21 and `buf+4`.
      const std::string prefix = std::string(name) + "(";
      if (operand.starts_with(prefix) && operand.ends_with(")")) {
        return std::pair(field, operand.substr(prefix.size(), operand.size() - prefix.size() - 1));
      }
    }
    return std::nullopt;
  }

  std::expected<void, std::string> data(Field plain, const std::vector<std::string>& operands) {
    if (operands.empty()) return Fail("data directive needs values");
    for (const auto& operand : operands) {
      Field field = plain;
      std::string expression = operand;
      if (operand.starts_with('%')) {
        const auto selected = operator_field(operand);
        if (!selected) return Fail(fmt::format("unknown operator in `{}`", operand));
        // An operator changes how a value is encoded, not how much room it takes: `.half
        // %sixteenths(buf)` is accepted and `.word %sixteenths(buf)` is not.
        if (field_size(selected->first) != field_size(plain)) {
          return Fail(fmt::format("`{}` does not fit a {}-byte field", operand, field_size(plain)));
        }
        field = selected->first;
        expression = selected->second;
      }
      // Each value is a field of its own, so in `.word 1, .` the dot stands for the offset of the
      // second word.
      if (auto emitted = emit_field(field, expression); !emitted) return emitted;
    }
    return {};
  }

  // `.kernel_effect ENTRY[, LINKED]...[, NAME=VALUE]...`: the kernel description at ENTRY, whose
  // label must be right here (see kernel_effects/description.hpp). Its parameters are the numeric
  // -D defines of the build, then the source's NAME=VALUE constants; each LINKED symbol becomes a
  // relocated word naming another description (a codelet's) whose parameters the kernel has too.
  std::expected<void, std::string> kernel_effect(const std::vector<std::string>& operands) {
    namespace effects = nuv_kernel_effects;
    if (operands.empty()) return Fail(".kernel_effect needs the entry symbol");
    const std::string& entry = operands[0];
    auto index = current();
    if (!index) return std::unexpected(index.error());
    // The label must lie in this section with no bytes emitted since. Labels are defined before
    // the directive on their line, so both may share one line.
    const auto label = labels_.find(entry);
    if (label == labels_.end() || label->second.section != *index ||
        label->second.offset != sections_[*index].size()) {
      return Fail(fmt::format(".kernel_effect {} must follow the label {} directly", entry, entry));
    }
    if (!entry.starts_with(effects::kEntryPrefix)) {
      return Fail(fmt::format(".kernel_effect entry {} does not start with {}", entry,
                              effects::kEntryPrefix));
    }
    if (sections_[*index].size() % 4 != 0) {
      return Fail(fmt::format(".kernel_effect {} is not 4-byte aligned", entry));
    }
    std::vector<std::pair<std::string, std::int64_t>> parameters;
    std::vector<std::string> links;
    // Names must be unique across both sources: a NAME=VALUE operand that repeats a numeric define
    // is an error and does not override it.
    const auto add = [&](const std::string& name,
                         std::int64_t value) -> std::expected<void, std::string> {
      if (std::ranges::any_of(parameters, [&](const auto& p) { return p.first == name; })) {
        return Fail(fmt::format(".kernel_effect {} gives {} twice", entry, name));
      }
      parameters.emplace_back(name, value);
      return {};
    };
    for (const auto& [name, value] : defines_) {
      // Only numbers: a define naming a symbol is no build parameter.
      const auto expression = ExpressionParser(value).parse();
      // These values do not pass through the preprocessor. `-DN=4` gives the parameter N = 4,
      // while `-DM=N+1` is skipped because N counts as a symbol here.
      const bool numeric = expression && expression->dot == 0 &&
                           std::ranges::all_of(expression->symbols, [](const auto& symbol) {
                             return symbol.second == 0;
                           });
      if (!numeric) continue;
      if (auto added = add(name, expression->constant); !added) return added;
    }
    for (std::size_t i = 1; i < operands.size(); ++i) {
      const std::string& operand = operands[i];
      const auto equals = operand.find('=');
      if (equals == std::string::npos) {
        links.push_back(operand);
        continue;
      }
      auto value = constant(trim(std::string_view(operand).substr(equals + 1)));
      if (!value) return std::unexpected(value.error());
      if (auto added = add(trim(std::string_view(operand).substr(0, equals)), *value); !added) {
        return added;
      }
    }
    if (links.size() > effects::kMaxDescriptionLinks) {
      return Fail(fmt::format(".kernel_effect {} links more than {} descriptions", entry,
                              effects::kMaxDescriptionLinks));
    }
    const auto text = effects::description_text(
        std::string_view(entry).substr(effects::kEntryPrefix.size()), parameters);
    if (!text) {
      return Fail(
          fmt::format(".kernel_effect {}: a name that is no identifier, or a description "
                      "longer than {} bytes",
                      entry, effects::kMaxDescriptionText));
    }
    // The layout is the marker, the number of links, the text length in bytes, one word for each
    // link, then the text. The length leaves out the padding added at the end.
    for (const std::uint32_t word :
         {effects::kDescriptionMarker, static_cast<std::uint32_t>(links.size()),
          static_cast<std::uint32_t>(text->size())}) {
      if (auto emitted = emit_word(word); !emitted) return emitted;
    }
    for (const std::string& link : links) {
      if (auto emitted = emit_field(Field::Word, link); !emitted) return emitted;
    }
    const std::span characters(reinterpret_cast<const std::uint8_t*>(text->data()), text->size());
    if (auto emitted = emit(characters); !emitted) return emitted;
    // Pads the text to a whole word: 10 bytes get 2 more, and 12 get none because of the outer
    // remainder. What precedes the text is whole words from an aligned start, so its length alone
    // decides.
    return grow((4 - text->size() % 4) % 4);
  }

  // Failures come back as plain messages; assemble() adds the path and line. Operand counts are
  // checked before operands are indexed.
  std::expected<void, std::string> dispatch(const std::string& mnemonic,
                                            const std::vector<std::string>& operands) {
    if (mnemonic == ".section") {
      if (operands.empty() || operands.size() > 3) return Fail(".section takes 1 to 3 operands");
      std::string flags = operands.size() > 1 ? unquote(operands[1]) : "";
      std::string type = "progbits";
      if (operands.size() > 2) {
        if (!operands[2].starts_with('@')) return Fail("section type must start with @");
        type = operands[2].substr(1);
      }
      return select_section(operands[0], flags, type);
    }
    if (mnemonic == ".relocations") {
      if (auto counted = expect_count(mnemonic, operands, 1); !counted) return counted;
      if (operands[0] != "rel" && operands[0] != "rela") return Fail(".relocations is rel or rela");
      // One setting for the whole object, not for a section; the last directive wins.
      rela_ = operands[0] == "rela";
      return {};
    }
    if (mnemonic == ".align") {
      if (auto counted = expect_count(mnemonic, operands, 1); !counted) return counted;
      auto value = constant(operands[0]);
      if (!value) return std::unexpected(value.error());
      if (*value < 1 || !std::has_single_bit(static_cast<std::uint64_t>(*value))) {
        return Fail(fmt::format("alignment {} is not a power of two", *value));
      }
      if (*value > kMaxAlignment) {
        return Fail(fmt::format("alignment {} exceeds {}", *value, kMaxAlignment));
      }
      auto index = current();
      if (!index) return std::unexpected(index.error());
      auto& section = sections_[*index];
      const auto alignment = static_cast<std::uint32_t>(*value);
      // Padding is measured from the start of the section, so the section itself must be aligned
      // at least as strictly.
      section.alignment = std::max(section.alignment, alignment);
      // At size 6 with alignment 8 this gives 2; at size 8 the outer remainder turns 8 into 0.
      const std::uint32_t padding = (alignment - section.size() % alignment) % alignment;
      return grow(padding);
    }
    if (mnemonic == ".globl" || mnemonic == ".weak") {
      if (operands.empty()) return Fail(fmt::format("{} needs symbol names", mnemonic));
      for (const auto& name : operands) {
        if (name.starts_with(".L"))
          return Fail(fmt::format("local label {} cannot be global", name));
        // The declaration may come before the label, after it or without one. In the last case
        // finish() writes the symbol as undefined.
        auto& symbol = info(name);
        symbol.binding = mnemonic == ".weak" ? STB_WEAK : STB_GLOBAL;
        symbol.declared_binding = true;
      }
      return {};
    }
    if (mnemonic == ".type") {
      if (auto counted = expect_count(mnemonic, operands, 2); !counted) return counted;
      const std::string kind = operands[1].substr(std::min<std::size_t>(1, operands[1].size()));
      auto& symbol = info(operands[0]);
      if (kind == "function")
        symbol.type = STT_FUNC;
      else if (kind == "object")
        symbol.type = STT_OBJECT;
      else if (kind == "notype")
        symbol.type = STT_NOTYPE;
      else
        return Fail(fmt::format("unknown symbol type {}", operands[1]));
      return {};
    }
    if (mnemonic == ".size") {
      if (auto counted = expect_count(mnemonic, operands, 2); !counted) return counted;
      auto expression = ExpressionParser(operands[1]).parse();
      if (!expression) return std::unexpected(expression.error());
      auto index = current();
      if (!index) return std::unexpected(index.error());
      // Kept for finish() so that the expression may use labels further down. The offset is that
      // of this directive: with f at 0x10 and the line at 0x30, `.size f, . - f` gives 0x20.
      sizes_.push_back(
          {operands[0],
           {line_, *index, sections_[*index].size(), Field::Word, std::move(*expression)}});
      return {};
    }
    if (mnemonic == ".set") {
      if (auto counted = expect_count(mnemonic, operands, 2); !counted) return counted;
      const std::string& name = operands[0];
      if (!is_symbol_start(name[0])) return Fail(fmt::format("bad symbol name {}", name));
      if (labels_.contains(name) || absolutes_.contains(name)) {
        return Fail(fmt::format("symbol {} is already defined", name));
      }
      // Evaluated at once, so the value can build on earlier `.set` names but not on labels. The
      // 32-bit limit below matches the value field of an ELF32 symbol.
      auto value = constant(operands[1]);
      if (!value) return std::unexpected(value.error());
      if (*value < 0 || *value > 0xFFFFFFFF)
        return Fail(fmt::format("{} does not fit 32 bits", name));
      absolutes_[name] = *value;
      if (!name.starts_with(".L")) info(name);
      return {};
    }
    if (mnemonic == ".byte") return data(Field::Byte, operands);
    if (mnemonic == ".half") return data(Field::Half, operands);
    if (mnemonic == ".word") return data(Field::Word, operands);
    if (mnemonic == ".quad") return data(Field::Quad, operands);
    if (mnemonic == ".zero") {
      if (auto counted = expect_count(mnemonic, operands, 1); !counted) return counted;
      auto value = constant(operands[0]);
      if (!value) return std::unexpected(value.error());
      // Checked before the cast, which would turn a negative size into a huge one. Since this goes
      // through grow() and not emit(), it also works in a NOBITS section, where it reserves space.
      if (*value < 0 || *value > 0x1000000) return Fail(fmt::format("bad size {}", *value));
      return grow(static_cast<std::size_t>(*value));
    }
    if (mnemonic == ".kernel_effect") return kernel_effect(operands);
    if (mnemonic == ".ascii" || mnemonic == ".asciz") {
      if (auto counted = expect_count(mnemonic, operands, 1); !counted) return counted;
      const std::string& text = operands[0];
      if (text.size() < 2 || text.front() != '"' || text.back() != '"') {
        return Fail(fmt::format("{} needs a quoted string", mnemonic));
      }
      std::vector<std::uint8_t> bytes;
      for (std::size_t i = 1; i + 1 < text.size(); ++i) {
        char c = text[i];
        // One character after the backslash is read: n, t and 0 are translated and others stand
        // for themselves, so `\012` is a zero byte followed by `12`. The bound keeps the closing
        // quote from being taken as an escaped character.
        if (c == '\\' && i + 2 < text.size()) {
          const char e = text[++i];
          c = e == 'n' ? '\n' : e == 't' ? '\t' : e == '0' ? '\0' : e;
        }
        bytes.push_back(static_cast<std::uint8_t>(c));
      }
      if (mnemonic == ".asciz") bytes.push_back(0);
      return emit(bytes);
    }
    // Instructions.
    if (mnemonic == "ret") {
      if (auto counted = expect_count(mnemonic, operands, 0); !counted) return counted;
      return emit_word(0x43A00000);
    }
    if (mnemonic == "br") {
      if (auto counted = expect_count(mnemonic, operands, 1); !counted) return counted;
      auto reg = register_number(operands[0]);
      if (!reg) return std::unexpected(reg.error());
      // The register goes into bits 20 to 23, so `br m3` becomes 0x43300000.
      return emit_word(0x43000000 | *reg << 20);
    }
    if (mnemonic == "setzi" || mnemonic == "call" || mnemonic == "brz") {
      if (auto counted = expect_count(mnemonic, operands, 2); !counted) return counted;
      auto reg = register_number(operands[0]);
      if (!reg) return std::unexpected(reg.error());
      // The second operand fills 20 low bits for setzi and 19 for the other two, so it stays below
      // the register. `call m2, 0x100` is emitted as 0x18200000 and patched to 0x18200040, because
      // Words19 stores the value divided by 4.
      const std::uint32_t opcode = mnemonic == "setzi"  ? 0x19000000
                                   : mnemonic == "call" ? 0x18000000
                                                        : 0x13000000;
      return emit_field(mnemonic == "setzi" ? Field::Low20 : Field::Words19, operands[1],
                        opcode | *reg << 20);
    }
    if (mnemonic.starts_with('.')) return Fail(fmt::format("unknown directive {}", mnemonic));
    return Fail(fmt::format("unknown instruction {}", mnemonic));
  }

  // A resolved expression: a constant, or a symbol (by name, or a section) plus an addend.
  struct Resolved {
    // The final value when neither target is set, otherwise the addend. At most one of the two
    // targets is set.
    std::int64_t constant = 0;
    std::optional<std::string> symbol;   // named symbol target
    std::optional<std::size_t> section;  // section-symbol target
  };

  // Treats each label as the start of its section plus an offset: offsets go into the constant,
  // and section starts are counted in section_coefficients. Where the counts cancel, the value is
  // known now. With end at 0x30 and start at 0x10 in one section, `end - start` leaves a count of
  // 0 and the constant 0x20.
  std::expected<Resolved, std::string> resolve(const Fixup& fixup) const {
    Resolved result;
    result.constant = fixup.expression.constant;
    std::map<std::size_t, std::int64_t> section_coefficients;
    std::vector<std::pair<std::string, std::int64_t>> externals;
    std::optional<std::string> named_label;
    // `.` acts like a label at the fixup's own offset.
    if (fixup.expression.dot != 0 &&
        !(accumulate(section_coefficients[fixup.section], 1, fixup.expression.dot) &&
          accumulate(result.constant, fixup.expression.dot, fixup.offset))) {
      return Fail(kOverflow);
    }
    for (const auto& [name, coefficient] : fixup.expression.symbols) {
      if (coefficient == 0) continue;
      if (const auto absolute = absolutes_.find(name); absolute != absolutes_.end()) {
        if (!name.starts_with(".L") && coefficient == 1 && symbols_.at(name).binding != STB_LOCAL) {
          externals.emplace_back(name, coefficient);  // keep global constants overridable
        } else if (!accumulate(result.constant, coefficient, absolute->second)) {
          return Fail(kOverflow);
        }
        continue;
      }
      if (const auto label = labels_.find(name); label != labels_.end()) {
        if (!accumulate(section_coefficients[label->second.section], 1, coefficient) ||
            !accumulate(result.constant, coefficient, label->second.offset)) {
          return Fail(kOverflow);
        }
        // Remembered so that the relocation can name the label instead of its section. Labels
        // starting with .L are resolved against the section symbol.
        if (coefficient == 1 && !name.starts_with(".L")) named_label = name;
        continue;
      }
      if (name.starts_with(".L")) return Fail(fmt::format("undefined local label {}", name));
      externals.emplace_back(name, coefficient);
    }
    // Entries that cancelled have to go, because the tests below count the entries left.
    std::erase_if(section_coefficients, [](const auto& entry) { return entry.second == 0; });
    if (section_coefficients.empty() && externals.empty()) return result;
    if (section_coefficients.empty() && externals.size() == 1 && externals[0].second == 1) {
      result.symbol = externals[0].first;
      return result;
    }
    if (externals.empty() && section_coefficients.size() == 1 &&
        section_coefficients.begin()->second == 1) {
      const std::size_t section = section_coefficients.begin()->first;
      // Takes the label's offset out of the constant again: for `foo + 4` with foo at 0x20, 0x24
      // becomes 4. With .L1 at 0x20, `.L1 + 4` is the section plus 0x24. The section test matters
      // in `foo - .La + .Lb`, where foo and .La may cancel and leave the section of .Lb.
      if (named_label && labels_.at(*named_label).section == section) {
        result.symbol = named_label;
        result.constant -= labels_.at(*named_label).offset;
      } else {
        result.section = section;
      }
      return result;
    }
    // What is left needs two targets or a factor other than 1, such as the difference of labels in
    // two sections.
    return Fail("expression is not relocatable");
  }

  std::string path_;
  std::size_t line_ = 0;
  std::vector<Section> sections_;
  std::optional<std::size_t> current_;
  std::map<std::string, Label> labels_;
  std::map<std::string, std::int64_t> absolutes_;
  std::map<std::string, SymbolInfo> symbols_;  // every non-.L name seen
  std::vector<Fixup> fixups_;
  std::vector<std::pair<std::string, Fixup>> sizes_;  // `.size` symbol, value
  bool rela_ = true;
  std::vector<std::pair<std::string, std::string>> defines_;  // the command line's -D macros
};

// Encodes a constant into the field, with the same limits the relocation of that field has.
std::expected<void, std::string> encode_constant(Field field, std::int64_t value,
                                                 std::span<std::uint8_t> place) {
  auto refuse = [&] { return Fail(fmt::format("value {} does not fit its field", value)); };
  // Masking lets the unsigned range checks below accept the value: -1 in a half becomes 0xFFFF,
  // while -0x8001 is refused. A quad needs no mask, as the 64-bit cast already gives two's
  // complement. The bit fields and scaled fields take no negative values.
  if (value < 0) {
    // Plain fields take negative constants in two's complement.
    if (field == Field::Byte && value >= -0x80)
      value &= 0xFF;
    else if (field == Field::Half && value >= -0x8000)
      value &= 0xFFFF;
    else if (field == Field::Word && value >= -0x80000000ll)
      value &= 0xFFFFFFFF;
    else if (field == Field::Quad) {
    } else
      return refuse();
  }
  const auto v = static_cast<std::uint64_t>(value);
  auto put = [&](std::uint64_t bits, std::size_t size) {
    for (std::size_t i = 0; i < size; ++i) place[i] = static_cast<std::uint8_t>(bits >> (8 * i));
  };
  // Replaces the bits under `mask` and keeps the rest, which in an instruction are the opcode and
  // register written by emit_field().
  auto patch = [&](std::uint32_t mask, std::uint64_t bits) {
    std::uint32_t word = 0;
    for (std::size_t i = 0; i < 4; ++i) word |= std::uint32_t{place[i]} << (8 * i);
    put((word & ~mask) | (static_cast<std::uint32_t>(bits) & mask), 4);
  };
  switch (field) {
    case Field::Byte:
      if (v > 0xFF) return refuse();
      put(v, 1);
      return {};
    case Field::Half:
      if (v > 0xFFFF) return refuse();
      put(v, 2);
      return {};
    case Field::Word:
      if (v > 0xFFFFFFFF) return refuse();
      put(v, 4);
      return {};
    case Field::Quad:
      put(v, 8);
      return {};
    case Field::Low20:
      if (v >= (1u << 20)) return refuse();
      patch(0xFFFFF, v);
      return {};
    case Field::Low21:
      if (v >= (1u << 21)) return refuse();
      patch(0x1FFFFF, v);
      return {};
    case Field::Words18:
    case Field::Words19: {
      const unsigned bits = field == Field::Words18 ? 18 : 19;
      // The field counts words: 0x100 is stored as 0x40, and 0x102 is refused. Words19 reaches up
      // to 0x1FFFFC.
      if (v % 4 != 0 || v / 4 >= (1u << bits)) return refuse();
      patch((1u << bits) - 1, v / 4);
      return {};
    }
    case Field::Eighths16:
    case Field::Sixteenths16:
    case Field::ThirtySeconds16: {
      const std::uint64_t scale = field == Field::Eighths16      ? 8
                                  : field == Field::Sixteenths16 ? 16
                                                                 : 32;
      // For Sixteenths16, 0x120 is stored as 0x12, while 0x128 is refused as no multiple of 16.
      if (v % scale != 0 || v / scale > 0xFFFF) return refuse();
      put(v / scale, 2);
      return {};
    }
    case Field::ImageWords16:
    case Field::ImageWordsSplit:
      return Fail("an image-relative field needs a symbol");
  }
  // Each enumerator returns from the switch, so this is reached only for a value outside the
  // enumeration.
  return refuse();
}

// The order of the steps matters. Sizes and undefined references can add or change symbol records,
// so they come before the symbol list is built, and relocations need the symbol numbers that this
// list assigns.
std::expected<Assembled, std::string> Assembler::finish(Faults faults) {
  nuv_platform::Elf32ObjectSpec spec;
  spec.machine = kVorlanthMachine;
  spec.rela = rela_;
  for (const auto& section : sections_) {
    spec.sections.push_back({section.name, section.type, section.flags, section.alignment,
                             section.data, section.nobits_size});
  }

  // Symbols: the file, the sections, named locals, then globals, each group in first-seen order.
  std::map<std::string, std::uint32_t> symbol_index;
  // Holds ELF symbol numbers, like symbol_index. Number 0 is the reserved null symbol, so the
  // first entry of spec.symbols is number 1, and size() read after a push gives the number of the
  // new entry. With two sections, the file is 1, the sections are 2 and 3, and the first named
  // symbol is 4.
  std::vector<std::uint32_t> section_symbol(sections_.size());
  spec.symbols.push_back(
      {std::filesystem::path(path_).filename().string(), 0, 0, STT_FILE, STB_LOCAL, SHN_ABS});
  for (std::size_t i = 0; i < sections_.size(); ++i) {
    spec.symbols.push_back({"", 0, 0, STT_SECTION, STB_LOCAL, static_cast<std::uint16_t>(i + 1)});
    section_symbol[i] = static_cast<std::uint32_t>(spec.symbols.size());
  }

  // Sizes from `.size`.
  for (const auto& [name, value] : sizes_) {
    auto resolved = resolve(value);
    if (!resolved) return Fail(fmt::format("line {}: {}", value.line, resolved.error()));
    // No relocation can complete a symbol size, so a value still tied to a symbol or section is
    // refused.
    if (resolved->symbol || resolved->section || resolved->constant < 0 ||
        resolved->constant > 0xFFFFFFFF) {
      return Fail(fmt::format("line {}: .size of {} is not a constant", value.line, name));
    }
    info(name).size = static_cast<std::uint32_t>(resolved->constant);
  }

  // Referenced names that nothing defines become undefined globals.
  for (const auto& fixup : fixups_) {
    for (const auto& [name, coefficient] : fixup.expression.symbols) {
      if (coefficient != 0 && !name.starts_with(".L") && !labels_.contains(name) &&
          !absolutes_.contains(name)) {
        auto& symbol = info(name);
        if (!symbol.declared_binding) symbol.binding = STB_GLOBAL;
      }
    }
  }
  std::vector<std::pair<std::size_t, std::string>> ordered;
  // symbols_ is sorted by name; pairs led by `order` sort back into the sequence in which the
  // names appeared.
  for (const auto& [name, symbol] : symbols_) ordered.emplace_back(symbol.order, name);
  std::ranges::sort(ordered);

  // ELF requires local symbols to come before the others in the table, so the first pass writes
  // the locals and the second the global and weak ones.
  for (int pass = 0; pass < 2; ++pass) {
    for (const auto& [order, name] : ordered) {
      const auto& symbol = symbols_.at(name);
      if ((symbol.binding == STB_LOCAL) != (pass == 0)) continue;
      // Starts as undefined, with section 0 and value 0, until a label or constant below fills it
      // in.
      nuv_platform::Elf32OutputSymbol out{name,           0, symbol.size.value_or(0), symbol.type,
                                          symbol.binding, 0};
      if (const auto label = labels_.find(name); label != labels_.end()) {
        out.section = static_cast<std::uint16_t>(label->second.section + 1);
        out.value = label->second.offset;
      } else if (const auto absolute = absolutes_.find(name); absolute != absolutes_.end()) {
        out.section = SHN_ABS;
        out.value = static_cast<std::uint32_t>(absolute->second);
      } else if (symbol.binding == STB_LOCAL) {
        continue;  // a local name that was only typed, never defined or used
      }
      spec.symbols.push_back(out);
      symbol_index[name] = static_cast<std::uint32_t>(spec.symbols.size());
    }
  }

  for (const auto& fixup : fixups_) {
    auto resolved = resolve(fixup);
    if (!resolved) return Fail(fmt::format("line {}: {}", fixup.line, resolved.error()));
    auto& bytes = spec.sections[fixup.section].data;
    const auto place = std::span(bytes).subspan(fixup.offset, field_size(fixup.field));
    // Without a target the value is final, so it is patched into the bytes and no relocation is
    // written.
    if (!resolved->symbol && !resolved->section) {
      if (auto encoded = encode_constant(fixup.field, resolved->constant, place); !encoded) {
        return Fail(fmt::format("line {}: {}", fixup.line, encoded.error()));
      }
      continue;
    }
    if (resolved->constant < INT32_MIN || resolved->constant > INT32_MAX) {
      return Fail(fmt::format("line {}: relocation addend out of range", fixup.line));
    }
    // A REL entry has no room for an addend, and none is put into the field here. Under
    // `.relocations rel` a plain reference to a label foo works, while one to .L1 at 0x20 needs
    // the section plus 0x20 and is refused.
    if (!rela_ && resolved->constant != 0) {
      return Fail(fmt::format("line {}: relocation addend {} needs `.relocations rela`", fixup.line,
                              resolved->constant));
    }
    // at() finds the name in each case: named labels and global constants have records, and
    // referenced names without a definition were made global or kept weak above.
    const std::uint32_t symbol =
        resolved->symbol ? symbol_index.at(*resolved->symbol) : section_symbol[*resolved->section];
    spec.relocations.push_back({static_cast<std::uint32_t>(fixup.section + 1), fixup.offset,
                                static_cast<std::uint32_t>(fixup.field), symbol,
                                static_cast<std::int32_t>(resolved->constant)});
  }

  auto object = nuv_platform::write_elf32_object(spec);
  if (!object) return Fail(object.error().message());

  Assembled result;
  result.object = std::move(*object);
  result.sections = nlohmann::json::array();
  for (const auto& section : sections_) {
    result.sections.push_back({{"name", section.name},
                               {"type", section.type == SHT_NOBITS ? "nobits" : "progbits"},
                               {"flags", section.flag_text},
                               {"alignment", section.alignment},
                               {"size", section.size()}});
  }
  result.symbols = nlohmann::json::array();
  for (std::size_t i = 0; i < spec.symbols.size(); ++i) {
    const auto& symbol = spec.symbols[i];
    // The report leaves these out: sections have a list of their own, and the file symbol repeats
    // the source name.
    if (symbol.type == STT_SECTION || symbol.type == STT_FILE) continue;
    const char* binding = symbol.binding == STB_LOCAL  ? "local"
                          : symbol.binding == STB_WEAK ? "weak"
                                                       : "global";
    const char* type = symbol.type == STT_FUNC     ? "function"
                       : symbol.type == STT_OBJECT ? "object"
                                                   : "notype";
    // Symbol section numbers are one above the index in sections_.
    std::string section = symbol.section == 0         ? "*UND*"
                          : symbol.section == SHN_ABS ? "*ABS*"
                                                      : sections_[symbol.section - 1].name;
    result.symbols.push_back({{"name", symbol.name},
                              {"binding", binding},
                              {"type", type},
                              {"section", section},
                              {"value", symbol.value}});
  }

  // Deliberately malformed objects for tests of the object check.
  auto& bytes = result.object;
  if (faults.object == "elf64") bytes[EI_CLASS] = ELFCLASS64;
  if (faults.object == "big-endian") bytes[EI_DATA] = ELFDATA2MSB;
  // In an ELF32 header e_machine takes bytes 18 and 19, low byte first here, so 19 bytes cut the
  // file in the middle of it.
  if (faults.object == "truncated") bytes.resize(19);
  if (faults.object == "machine") {
    bytes[18] = static_cast<std::uint8_t>(faults.machine);
    bytes[19] = static_cast<std::uint8_t>(faults.machine >> 8);
  }
  if (faults.object == "corrupt") {
    // Moves the section header table far past the end of an ordinary object. memcpy is used
    // because the byte buffer promises no alignment for a 32-bit store.
    const std::uint32_t far = 0x7FFFFFF0;
    std::memcpy(bytes.data() + offsetof(Elf32_Ehdr, e_shoff), &far, 4);
  }
  // The exit, signal and no-output steps are not carried out here; they are handed to the caller
  // with the object.
  result.faults = faults;
  return result;
}

}  // namespace

// Each stage runs over the whole text before the next begins, and the first error ends the run. A
// preprocessor error further down is therefore reported ahead of an assembly error higher up.
std::expected<Assembled, Diagnostic> assemble(
    const std::string& path, const std::string& text,
    const std::vector<std::pair<std::string, std::string>>& defines) {
  auto stripped = strip_comments(text);
  if (!stripped)
    return std::unexpected(Diagnostic{path, stripped.error().first, stripped.error().second});
  Preprocessor preprocessor(defines);
  std::vector<std::pair<std::size_t, std::string>> lines;
  std::size_t number = 0;
  std::size_t start = 0;
  const std::string& source = *stripped;
  // With `<=` the last line gets its turn without a closing line break, and an empty text counts
  // as one line. After the last line `start` is size() + 1, which ends the loop.
  while (start <= source.size()) {
    const std::size_t end = std::min(source.find('\n', start), source.size());
    ++number;
    if (auto done = preprocessor.line(number, source.substr(start, end - start), lines); !done) {
      return std::unexpected(Diagnostic{path, number, done.error()});
    }
    start = end + 1;
  }
  if (auto finished = preprocessor.finish(); !finished) {
    return std::unexpected(Diagnostic{path, number, finished.error()});
  }
  Assembler assembler(path, defines);
  for (const auto& [line, statement] : lines) {
    if (auto done = assembler.statement(line, statement); !done) {
      return std::unexpected(Diagnostic{path, line, done.error()});
    }
  }
  auto assembled = assembler.finish(preprocessor.faults);
  if (!assembled) return std::unexpected(Diagnostic{path, 0, assembled.error()});
  return std::move(*assembled);
}

}  // namespace nuv_sdk
