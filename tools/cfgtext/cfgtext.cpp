// cfgtext: prints the tree a configuration text gives, as the processors read it (pwd = "."
// assigned first), and answers lookups.
//   cfgtext FILE [BLOCK.PATH:KEY...]
// One line per item, depth first in item order, with the dotted path from the root:
//   B path | S path = "value" | A path [n] followed by E path[i] = "value"
// then per lookup  L block.path:key = "value"  or  = null. The block path (split at '.') may
// be empty; the key is everything after the first ':'. Inside quotes 0x20..0x7E stand as they
// are except '"' and '\' (\" and \\); every other byte is \xhh. On a parse error only the
// parser's report is printed and the status is 1; a file that cannot be read gives 1, bad
// usage 2.
#include <cstdio>
#include <cstring>
#include <string>

#include "tool_file.h"
#include "toolkit/cfg_text.h"

namespace {

void put_quoted(const byte_ref *v) {
  std::putchar('"');
  for (int32_t i = 0; i < v->len; ++i) {
    unsigned char c = static_cast<unsigned char>(v->data[i]);
    if (c == '"' || c == '\\') std::printf("\\%c", c);
    else if (c >= 0x20 && c <= 0x7e) std::putchar(c);
    else std::printf("\\x%02x", c);
  }
  std::putchar('"');
}

void print_block(const cfg_block *b, const std::string &prefix) {
  for (const cfg_item *it = b->first; it != nullptr; it = it->next) {
    std::string path = prefix.empty() ? std::string() : prefix + ".";
    path.append(it->name.data, static_cast<size_t>(it->name.len));
    if (it->type == CFG_ITEM_STRING) {
      std::printf("S %s = ", path.c_str());
      put_quoted(it->value.str);
      std::putchar('\n');
    } else if (it->type == CFG_ITEM_BLOCK) {
      std::printf("B %s\n", path.c_str());
      print_block(it->value.block, path);
    } else {
      const cfg_array *a = it->value.array;
      std::printf("A %s [%d]\n", path.c_str(), static_cast<int>(a->count));
      for (int32_t i = 0; i < a->count; ++i) {
        std::printf("E %s[%d] = ", path.c_str(), static_cast<int>(i));
        put_quoted(a->elems[i]);
        std::putchar('\n');
      }
    }
  }
}

// `config.nr_config:key`: cfg_find_block along the path from the root, then cfg_find_string.
void print_lookup(cfg_block *root, const char *arg) {
  const char *colon = std::strchr(arg, ':');
  cfg_block *b = root;
  const char *seg = arg;
  while (b != nullptr && seg < colon) {
    const char *dot = static_cast<const char *>(std::memchr(seg, '.', static_cast<size_t>(colon - seg)));
    const char *end = dot != nullptr ? dot : colon;
    b = cfg_find_block(b, seg, static_cast<int32_t>(end - seg));
    seg = end + 1;
  }
  byte_ref *v = cfg_find_string(b, colon + 1, static_cast<int32_t>(std::strlen(colon + 1)));
  std::printf("L %s = ", arg);
  if (v != nullptr) put_quoted(v);
  else std::printf("null");
  std::putchar('\n');
}

}  // namespace

int main(int argc, char **argv) {
  bool ok = argc >= 2;
  for (int i = 2; i < argc; ++i) ok = ok && std::strchr(argv[i], ':') != nullptr;
  if (!ok) {
    std::fprintf(stderr, "usage: cfgtext FILE [BLOCK.PATH:KEY...]\n");
    return 2;
  }
  std::string text;
  if (const char *why = read_file(argv[1], &text)) {
    std::fprintf(stderr, "cfgtext: cannot read %s: %s\n", argv[1], why);
    return 1;
  }
  cfg_text *p = cfg_text_new();
  if (p == nullptr) {
    std::fprintf(stderr, "cfgtext: out of memory\n");
    return 1;
  }
  int rc = 1;
  if (cfg_text_set(p, "pwd", 3, ".", 1) == 0 &&
      cfg_text_parse(p, text.data(), static_cast<int32_t>(text.size())) == 0) {
    print_block(p->root, std::string());
    for (int i = 2; i < argc; ++i) print_lookup(p->root, argv[i]);
    rc = 0;
  } else if (text.empty()) {
    std::fprintf(stderr, "cfgtext: %s is empty\n", argv[1]);
  }
  cfg_text_delete(p);
  std::fflush(stdout);
  return rc;
}
