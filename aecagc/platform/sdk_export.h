/* platform/sdk_export.h: the mark of an operation a shipped shared library exports. Every
   library builds with hidden visibility, so a symbol leaves libaecagc.so, patch.so or
   kestrix.so only when its declaration carries SDK_EXPORT; everything else (internal
   operations, test hooks, helpers) stays inside. The static libraries the tests link keep
   every name. C code may include this header. */
#ifndef SDK_EXPORT_H
#define SDK_EXPORT_H

#define SDK_EXPORT __attribute__((visibility("default")))

#endif
