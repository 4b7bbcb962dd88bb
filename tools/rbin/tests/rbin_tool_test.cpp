#include <gtest/gtest.h>

#include <string>

#include "test_temp_dir.h"
#include "toolkit/cfg_text.h"
#include "toolkit/rbin.h"

// Verifies that an archive packed by the build's rbin tool is read back by the reader: the
// inverted configuration entry decodes to its source text and parses, the plain entry is as is.
TEST(RbinTool, BuildArchiveReadsBack) {
  rbin *r = rbin_new();
  ASSERT_NE(r, nullptr);
  ASSERT_EQ(rbin_open(r, RBIN_TOOL_ARCHIVE), 0);
  EXPECT_EQ(r->count, 2);
  rbin_item *cfg = rbin_load(r, "./sample.cfg.r", 14);
  ASSERT_NE(cfg, nullptr);
  EXPECT_TRUE(cfg->flags & RBIN_ITEM_INVERTED);
  std::string text = test_read_file(std::string(RBIN_TOOL_SOURCES) + "/sample.cfg");
  ASSERT_FALSE(text.empty());
  EXPECT_EQ(std::string(cfg->data->data, static_cast<size_t>(cfg->data->len)), text);

  std::string raw = test_read_file(RBIN_TOOL_ARCHIVE);
  ASSERT_GE(raw.size(), static_cast<size_t>(cfg->offset) + text.size());
  EXPECT_NE(raw.substr(static_cast<size_t>(cfg->offset), text.size()), text);  // stored complemented

  rbin_item *notes = rbin_load(r, "./notes.txt", 11);
  ASSERT_NE(notes, nullptr);
  EXPECT_FALSE(notes->flags & RBIN_ITEM_INVERTED);
  EXPECT_EQ(std::string(notes->data->data, static_cast<size_t>(notes->data->len)),
            test_read_file(std::string(RBIN_TOOL_SOURCES) + "/notes.txt"));

  cfg_text *p = cfg_text_new();
  ASSERT_EQ(cfg_text_parse(p, cfg->data->data, cfg->data->len), 0);
  byte_ref *shift = cfg_find_string(cfg_find_block(p->root, "config", 6), "frameShift", 10);
  ASSERT_NE(shift, nullptr);
  EXPECT_STREQ(shift->data, "256");
  cfg_text_delete(p);
  rbin_delete(r);
}
