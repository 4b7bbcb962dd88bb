// android/log.h (host stand-in): the logging entry point of the Android log library.
// On the host each call writes one logcat-style line to standard error:
//   "<P>/<tag>: <message>" where P is the priority letter (V D I W E F).
// Thread-safe: one line is written with one call. Returns the number of bytes written, or -1.
// An Android build uses the real <android/log.h> and liblog instead of this folder.
#pragma once
#include <stdarg.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef enum android_LogPriority {
  ANDROID_LOG_UNKNOWN = 0,
  ANDROID_LOG_DEFAULT,
  ANDROID_LOG_VERBOSE,
  ANDROID_LOG_DEBUG,
  ANDROID_LOG_INFO,
  ANDROID_LOG_WARN,
  ANDROID_LOG_ERROR,
  ANDROID_LOG_FATAL,
  ANDROID_LOG_SILENT
} android_LogPriority;

int __android_log_print(int prio, const char *tag, const char *fmt, ...)
    __attribute__((format(printf, 3, 4)));
int __android_log_vprint(int prio, const char *tag, const char *fmt, va_list ap);
int __android_log_write(int prio, const char *tag, const char *text);

#ifdef __cplusplus
}
#endif
