#include "nuv_runtime/packaging/static_codegen/template_emission.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace nuv_runtime::static_codegen {
namespace {

using Words = std::vector<std::uint32_t>;
using Exchange = StaticTemplateStep::Exchange;
using Compute = StaticTemplateStep::Compute;

constexpr std::uint32_t kBarrier = 0x5C000;
constexpr std::uint32_t kBase = 0x64000;

TEST(TemplateEmission, SharedExchangeRoutinesGiveTheirWords) {
  struct Case {
    const char* name;
    std::optional<bool> active;
    std::size_t at;  // words already in the program
    Words words;
  };
  const std::vector<Case> cases = {
      {"activity from record",
       std::nullopt,
       0,
       {0x01B2F000, 0x0128F000, 0x0120F001, 0x22220008, 0x4FB2F000, 0x41800003, 0x13019008,
        0x18717000, 0x19A64028, 0x43800000, 0x43900000}},
      {"active",
       true,
       0,
       {0x01B2F000, 0x0128F000, 0x19000001, 0x22220004, 0x4FB2F000, 0x41800003, 0x13019008,
        0x18717000, 0x19A64028, 0x43800000, 0x43900000}},
      {"inactive after 11 words",
       false,
       11,
       {0x01B2F000, 0x0128F000, 0x19000000, 0x22220004, 0x4FB2F000, 0x41800003, 0x13019013,
        0x18717000, 0x19A64054, 0x43800000, 0x43900000}},
  };
  for (const Case& test : cases) {
    TileCode code;
    code.words.assign(test.at, 0);
    const auto emitted = emit_static_template_exchange(code, kBarrier, kBase, test.active);
    ASSERT_TRUE(emitted) << test.name << ": " << emitted.error().message();
    EXPECT_EQ(Words(code.words.begin() + test.at, code.words.end()), test.words) << test.name;
  }

  TileCode code;
  EXPECT_EQ(emit_static_template_exchange(code, kBarrier, 0xFFFF0, true).error().message(),
            "exchange schedule is not encodable: setzi operand");
}

TEST(TemplateEmission, BodyWritesSendWordsAndLoadsWhatTheRecordHolds) {
  StaticTemplatePlan plan;
  plan.name = "layer";
  plan.steps = {
      {Exchange{1, false, true, false}},  // send word at index 1 of every instance's row
      {Exchange{2, true, false, true}},   // patch word address in the record; activity too
      {Compute{"add_f16",
               {0x60000, 0x60100, 0x60200, 7},
               {false, true, false, false},
               true,  // kernel from the record
               true}},
      {Compute{"add_f16", {0x60000, 0x60100, 0x60200}, {false, false, false}, false, false}},
      {StaticTemplateStep::Idle{}},
  };
  const SymbolTable symbols = {{"nuv_stack_add_f16", 0x5C200}};
  const TemplateExchanges exchanges{0x65000, 0x6502C, 0x65058};
  TileCode code;
  const auto emitted = emit_static_template_body(code, plan, symbols, exchanges, kBase);
  ASSERT_TRUE(emitted) << emitted.error().message();
  EXPECT_EQ(code.words,
            (Words{
                0x22BBFFF0, 0x4FB2F000, 0x4FB9F001,  // frame: record cursor, return address
                // send word at a fixed offset, then the active routine
                0x01B1F000, 0x0113F000, 0x22110004, 0x4FB1F000, 0x1331900A, 0x0118F000, 0x4F83F001,
                0x1891940B,
                // send word at the recorded address, then the routine reading the activity
                0x01B1F000, 0x0118F000, 0x0113F001, 0x22110008, 0x4FB1F000, 0x13319012, 0x4F83F000,
                0x18919416,
                // condition, kernel and one operand from the record; return address in m10
                0x01B1F000, 0x0110F000, 0x0118F001, 0x19260000, 0x0113F002, 0x19460200, 0x19500007,
                0x2211000C, 0x4FB1F000, 0x1301901F, 0x19A6407C, 0x43800000,
                // a fixed call
                0x19260000, 0x19360100, 0x19460200, 0x18A17080, 0x01B9F001, 0x22BB0010,
                0x43900000,  // return
            }));

  TileCode without;
  EXPECT_EQ(emit_static_template_body(without, plan, {}, exchanges, kBase).error().message(),
            "static runtime has no nuv_stack_add_f16 symbol");
}

}  // namespace
}  // namespace nuv_runtime::static_codegen
