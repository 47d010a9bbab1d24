# Read by cpack in a cross build: dpkg-shlibdeps looks up the programs'
# libraries, and reads them with the matching objdump, for the architecture
# named by DEB_HOST_ARCH, else for the host's.
set(ENV{DEB_HOST_ARCH} ${CPACK_DEBIAN_PACKAGE_ARCHITECTURE})
