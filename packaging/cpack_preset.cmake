# What `cpack --preset deb|win64|win32` reads (CMakePresets.json, packagePresets): the
# CPack configuration of the build of the same name, which packs what that build made.
# cpack itself builds nothing, and runs in the build's directory when there is one; without
# a build it would only say "CPack project name not specified", so this says which build to
# run first. KESTRUM_PACK_PRESET is the preset's name (the preset's environment).
set(kestrum_preset "$ENV{KESTRUM_PACK_PRESET}")
file(REAL_PATH . kestrum_build_dir)
if(EXISTS "${kestrum_build_dir}/CPackConfig.cmake" AND EXISTS "${kestrum_build_dir}/CMakeCache.txt")
    include("${kestrum_build_dir}/CPackConfig.cmake")
else()
    message(FATAL_ERROR
        "cpack --preset ${kestrum_preset}: there is no ${kestrum_preset} build to pack yet. Build it first:\n"
        "  cmake --preset ${kestrum_preset} && cmake --build --preset ${kestrum_preset}\n"
        "then run cpack --preset ${kestrum_preset} again (`make dist` builds and packs every package).")
endif()
