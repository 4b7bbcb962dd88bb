// Host stand-in of the Android log: logcat-style lines "<P>/<tag>: <message>" on standard error.
#include "android/log.h"

#include <stdio.h>
#include <string.h>

static char priorityLetter(int prio) {
  static const char letters[] = "??VDIWEFS";  // indexed by android_LogPriority
  return (prio >= 0 && prio <= ANDROID_LOG_SILENT) ? letters[prio] : '?';
}

extern "C" int __android_log_write(int prio, const char *tag, const char *text) {
  if (tag == nullptr) tag = "";
  if (text == nullptr) text = "";
  // One fprintf per line so that lines of several threads never interleave.
  size_t n = strlen(text);
  bool hasNewline = n > 0 && text[n - 1] == '\n';
  return fprintf(stderr, "%c/%s: %s%s", priorityLetter(prio), tag, text, hasNewline ? "" : "\n");
}

extern "C" int __android_log_vprint(int prio, const char *tag, const char *fmt, va_list ap) {
  char buf[1024];  // logcat truncates long messages too
  vsnprintf(buf, sizeof buf, fmt != nullptr ? fmt : "", ap);
  return __android_log_write(prio, tag, buf);
}

extern "C" int __android_log_print(int prio, const char *tag, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  int r = __android_log_vprint(prio, tag, fmt, ap);
  va_end(ap);
  return r;
}
