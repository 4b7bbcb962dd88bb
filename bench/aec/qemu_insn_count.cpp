// qemu_insn_count < LOG: the guest instructions a program ran, from qemu-user's log of
// `-d in_asm,exec,nochain` on standard input. in_asm prints each translated block ("IN:", then one
// line per instruction, "0xADDR:  ..."), exec one "Trace ...: ... [..../PC/....]" line per block
// executed (nochain: every execution, none chained past the log); the total is the sum over the
// executions of their block's instruction count. Prints the total, and the executions of blocks
// never seen translated (0 when the log is whole). Exit status 1 when that count is not 0.
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unordered_map>

int main() {
  static char line[4096];
  std::unordered_map<uint64_t, uint32_t> size;  // block start -> instructions of its last translation
  bool inBlock = false;
  uint64_t start = 0, total = 0, unknown = 0;
  uint32_t n = 0;
  while (fgets(line, sizeof line, stdin) != nullptr) {
    if (strncmp(line, "IN:", 3) == 0) {
      inBlock = true;
      n = 0;
      continue;
    }
    if (inBlock) {
      if (line[0] == '0' && line[1] == 'x') {
        if (n++ == 0) start = strtoull(line, nullptr, 16);
        continue;
      }
      if (n > 0) size[start] = n;
      inBlock = false;
    }
    if (strncmp(line, "Trace", 5) != 0) continue;
    const char *b = strchr(line, '[');
    const char *s = b != nullptr ? strchr(b, '/') : nullptr;
    if (s == nullptr) continue;
    const auto it = size.find(strtoull(s + 1, nullptr, 16));
    if (it == size.end()) unknown++;
    else total += it->second;
  }
  printf("%" PRIu64 " %" PRIu64 "\n", total, unknown);
  return unknown == 0 ? 0 : 1;
}
