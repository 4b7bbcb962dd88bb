// Configuration text parser: one text, or two in a row on one parser, with "pwd" set to a
// scratch folder that holds texts to include (a plain one, a nested one, one that includes
// itself, a broken one) and things that are no text (a FIFO, a folder). After each parse,
// whatever its result, the tree must hold together: every value and element zero-terminated,
// item lists linked both ways with the right count, every block's parent the block that holds
// it, and a lookup of any name in any block giving that block's first item of the name.
#include <sys/stat.h>

#include "fuzz_support.h"
#include "toolkit/cfg_text.h"

namespace {

std::string g_pwd;

bool terminated(const byte_ref *r) { return r != nullptr && r->len >= 0 && r->data != nullptr && r->data[r->len] == 0; }

bool same_name(const byte_ref &a, const byte_ref &b) {
  return a.len == b.len && (a.len == 0 || memcmp(a.data, b.data, static_cast<size_t>(a.len)) == 0);
}

void check_block(cfg_block *b, cfg_block *parent, int depth) {
  FUZZ_CHECK(b->parent == parent);
  FUZZ_CHECK(depth < 100000);
  int32_t count = 0;
  cfg_item *prev = nullptr;
  for (cfg_item *it = b->first; it != nullptr; prev = it, it = it->next) {
    FUZZ_CHECK(it->prev == prev);
    FUZZ_CHECK(it->name.len >= 0);
    count++;
    FUZZ_CHECK(count <= b->count);
    switch (it->type) {
      case CFG_ITEM_STRING:
        FUZZ_CHECK(terminated(it->value.str));
        break;
      case CFG_ITEM_BLOCK:
        check_block(it->value.block, b, depth + 1);
        break;
      case CFG_ITEM_ARRAY: {
        const cfg_array *a = it->value.array;
        FUZZ_CHECK(a != nullptr && a->count >= 0 && a->count <= a->cap);
        for (int32_t i = 0; i < a->count; i++) FUZZ_CHECK(terminated(a->elems[i]));
        break;
      }
      default:
        FUZZ_CHECK(!"item of an unknown type");
    }
  }
  FUZZ_CHECK(b->last == prev);
  FUZZ_CHECK(b->count == count);
  // a lookup from this block finds the first item of the name when it has the type asked for
  for (cfg_item *it = b->first; it != nullptr; it = it->next) {
    cfg_item *first = b->first;
    while (!same_name(first->name, it->name)) first = first->next;
    if (first != it) continue;
    if (it->type == CFG_ITEM_STRING) FUZZ_CHECK(cfg_find_string(b, it->name.data, it->name.len) == it->value.str);
    if (it->type == CFG_ITEM_BLOCK) FUZZ_CHECK(cfg_find_block(b, it->name.data, it->name.len) == it->value.block);
  }
}

void check_tree(cfg_text *p) {
  FUZZ_CHECK(p->root != nullptr);
  check_block(p->root, nullptr, 0);
  FUZZ_CHECK(p->depth >= 0);
}

void put(const std::string &name, const std::string &text) {
  if (!fuzz_write_file(g_pwd + "/" + name, text.data(), text.size())) abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  g_pwd = fuzz_scratch();
  mkdir((g_pwd + "/sub").c_str(), 0700);
  mkdir((g_pwd + "/folder").c_str(), 0700);
  mkfifo((g_pwd + "/fifo").c_str(), 0600);
  put("plain.cfg", "a = 1; s = { b = \"two\"; arr = [x, \"y z\", ${a}]; }\n");
  put("sub/nested.cfg", "n = ${pwd}; #include ${pwd}/leaf.cfg;\n");
  put("sub/leaf.cfg", "leaf = { at = ${pwd}; }");
  put("self.cfg", "#include ${pwd}/self.cfg;");
  put("broken.cfg", "x = 1 ;");
  return 0;
}

// Input: flags byte (bit 0: two texts, split where the second byte says), then the text(s).
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  fuzz_reader in{data, size};
  const uint8_t flags = in.u8();
  const uint8_t cut = in.u8();
  const std::string text = in.rest();
  cfg_text *p = cfg_text_new();
  if (p == nullptr) return 0;
  FUZZ_CHECK(cfg_text_set(p, "pwd", 3, g_pwd.data(), static_cast<int32_t>(g_pwd.size())) == 0);
  size_t first = text.size();
  if (flags & 1) first = text.size() * cut / 256;
  const int rc = cfg_text_parse(p, text.data(), static_cast<int32_t>(first));
  FUZZ_CHECK(rc == 0 || rc == -1);
  FUZZ_CHECK(first != 0 || rc == -1);
  check_tree(p);
  if (flags & 1) {
    const int rc2 = cfg_text_parse(p, text.data() + first, static_cast<int32_t>(text.size() - first));
    FUZZ_CHECK(rc2 == 0 || rc2 == -1);
    check_tree(p);
  }
  cfg_text_delete(p);
  return 0;
}
