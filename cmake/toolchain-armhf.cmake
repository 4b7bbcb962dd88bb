# Cross build for 32-bit ARM (armhf, hard-float EABI) with Debian's arm-linux-gnueabihf- compilers
# (package crossbuild-essential-armhf) against the armhf multiarch packages installed beside the
# host's ones (libcjson-dev:armhf, libkissfft-dev:armhf, ...). The sysroot is the host's own /:
# multiarch keeps the armhf headers and libraries under .../arm-linux-gnueabihf/.
# CTest and build-time tools run the ARM programs through qemu-arm (package qemu-user).
#   cmake -S . -B build-armhf -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-armhf.cmake
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)
set(CMAKE_LIBRARY_ARCHITECTURE arm-linux-gnueabihf)

set(CMAKE_C_COMPILER arm-linux-gnueabihf-gcc)
set(CMAKE_CXX_COMPILER arm-linux-gnueabihf-g++)

# 64-bit file offsets and inode numbers, as Debian builds its own armhf programs. Under emulation
# the 64-bit host kernel hands the program 64-bit directory offsets (ext4's hashes) and inode
# numbers; without these readdir and stat fail with EOVERFLOW.
# -Wno-psabi: GCC's note that passing some records by value changed in GCC 7.1 concerns mixing
# objects of older compilers, and this tree is built by one.
# -mfpu=neon: Android's 32-bit ABI has NEON, and the real transforms run Ne10's NEON kernels
# (Debian's armhf default is VFPv3-D16 without it). GCC vectorises float loops with NEON only
# under -funsafe-math-optimizations, which this tree never sets (NEON flushes subnormals), so the
# scalar float results stay IEEE.
set(CMAKE_C_FLAGS_INIT "-D_FILE_OFFSET_BITS=64 -Wno-psabi -mfpu=neon")
set(CMAKE_CXX_FLAGS_INIT "-D_FILE_OFFSET_BITS=64 -Wno-psabi -mfpu=neon")

# -DAECAGC_ALIGN_CHECK=ON traps every access through a pointer misaligned for its type (on armhf
# double and 64-bit integers want 8 bytes). qemu carries out misaligned loads that fault on the
# device (LDRD, LDM, NEON loads with an alignment hint), so the emulated run shows them only
# through this check. Its run-time is linked statically: the armhf shared copy exists only in the
# cross compiler's own tree, which the multiarch loader does not search.
if(AECAGC_ALIGN_CHECK)
  foreach(lang C CXX)
    string(APPEND CMAKE_${lang}_FLAGS_INIT " -fsanitize=alignment -fno-sanitize-recover=alignment")
  endforeach()
  foreach(kind EXE SHARED MODULE)
    set(CMAKE_${kind}_LINKER_FLAGS_INIT "-fsanitize=alignment -static-libubsan")
  endforeach()
endif()

# Programs (lua5.1, sh, java) come from the host; libraries, headers and packages only from
# the armhf multiarch folders, never the host's x86-64 ones.
set(CMAKE_FIND_ROOT_PATH /)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# pkg-config reads only the armhf .pc files (and the architecture-independent ones).
set(ENV{PKG_CONFIG_LIBDIR} "/usr/lib/arm-linux-gnueabihf/pkgconfig:/usr/share/pkgconfig")
set(ENV{PKG_CONFIG_SYSROOT_DIR} "/")
set(ENV{PKG_CONFIG_PATH} "")

# The emulated programs take the multiarch loader /lib/ld-linux-armhf.so.3 and its own libc6:armhf
# (prefix /). The cross compiler's copy under /usr/arm-linux-gnueabihf is a separate glibc build:
# its loader would pick up libc.so.6 of libc6:armhf through /etc/ld.so.cache, and that mismatched
# pair crashes in pthread_create.
find_program(AECAGC_QEMU_ARM NAMES qemu-arm qemu-arm-static REQUIRED)
set(CMAKE_CROSSCOMPILING_EMULATOR "${AECAGC_QEMU_ARM};-L;/")
