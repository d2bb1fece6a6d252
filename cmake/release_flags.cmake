# Flags of the release builds (Release, MinSizeRel), for every target of the
# project, so that the libraries the programs link are built alike.
#
# Reproducible: the source and build folders are written as relative paths
# wherever the compiler would record them (file names in macros, debug
# information), so two builds of one commit in different folders give the
# same bytes. The banner's build date comes from SOURCE_DATE_EPOCH when that
# is set (the compiler takes it for __DATE__ and __TIME__).
#
# Hardened on Linux, as Debian builds its packages: fortified C library
# calls, a stack protector, position-independent executables, and full RELRO
# with immediate binding (the GOT read-only before main runs).
set(dat_release "$<CONFIG:Release,MinSizeRel>")

if(CMAKE_CXX_COMPILER_ID MATCHES "GNU|Clang")
  # The build folder first: it may lie inside the source folder (build/<preset>).
  add_compile_options(
    "$<${dat_release}:-ffile-prefix-map=${PROJECT_BINARY_DIR}/=>"
    "$<${dat_release}:-ffile-prefix-map=${PROJECT_SOURCE_DIR}/=>")
endif()

if(CMAKE_SYSTEM_NAME STREQUAL "Linux" AND CMAKE_CXX_COMPILER_ID MATCHES "GNU|Clang")
  # -U first: a compiler that defines _FORTIFY_SOURCE itself would warn of a redefinition.
  add_compile_options(
    "$<${dat_release}:-U_FORTIFY_SOURCE;-D_FORTIFY_SOURCE=3>"
    "$<${dat_release}:-fstack-protector-strong>"
    "$<${dat_release}:-fPIE>")
  add_link_options(
    "$<${dat_release}:-pie>"
    "$<${dat_release}:LINKER:-z,relro,-z,now>")
endif()
