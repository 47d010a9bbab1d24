# Cross build for Linux on Power, little-endian (Debian's ppc64el) on a Debian
# host with crossbuild-essential-ppc64el, the ppc64el libraries installed
# through multiarch and qemu-user (scripts/cross-ppc64el.sh sets all up):
#   cmake -B build-ppc64el -DCMAKE_TOOLCHAIN_FILE=cmake/ppc64el.cmake \
#         -DVANTREL_PPC64EL_SYSROOT=$PWD/build-ppc64el/sysroot
# VANTREL_PPC64EL_SYSROOT holds the -dev packages that Debian 12 cannot
# install for two architectures at once (libsimdjson-dev, libyaml-cpp-dev),
# unpacked; their run-time libraries are installed normally.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR ppc64le)
set(triplet powerpc64le-linux-gnu)
set(CMAKE_C_COMPILER ${triplet}-gcc)
set(CMAKE_CXX_COMPILER ${triplet}-g++)
set(CMAKE_LIBRARY_ARCHITECTURE ${triplet})
# The Debian package's architecture (dpkg names the host's by default).
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ppc64el)
set(CMAKE_TRY_COMPILE_PLATFORM_VARIABLES VANTREL_PPC64EL_SYSROOT)

# Libraries, headers and CMake packages of the target only; programs
# (pkg-config, promtool, openssl) of the host.
set(CMAKE_FIND_ROOT_PATH ${VANTREL_PPC64EL_SYSROOT} /)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(ENV{PKG_CONFIG_LIBDIR}
    "${VANTREL_PPC64EL_SYSROOT}/usr/lib/${triplet}/pkgconfig:/usr/lib/${triplet}/pkgconfig:/usr/share/pkgconfig")
set(CMAKE_INCLUDE_PATH ${VANTREL_PPC64EL_SYSROOT}/usr/include)

# The linker follows the libraries' own dependencies into the multiarch
# directories and the sysroot.
set(link_dirs "/usr/lib/${triplet}:/lib/${triplet}:${VANTREL_PPC64EL_SYSROOT}/usr/lib/${triplet}")
set(CMAKE_EXE_LINKER_FLAGS_INIT "-Wl,-rpath-link,${link_dirs}")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-Wl,-rpath-link,${link_dirs}")

# Tests run under qemu-user with the multiarch loader and C library
# (-L /): the cross toolchain's own C library is another build, and mixing
# the two aborts every program at start.
find_program(QEMU_PPC64LE qemu-ppc64le REQUIRED)
set(CMAKE_CROSSCOMPILING_EMULATOR ${QEMU_PPC64LE} -L /)
