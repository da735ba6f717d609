# Header-only libraries from Debian packages, for every build, the Windows cross builds
# included: CLI11 (libcli11-dev) and nlohmann-json (nlohmann-json3-dev).
#
# Each becomes an imported interface target whose include folder is a folder of the build
# tree holding only a link to the library's own header folder, so a cross build sees
# <CLI/CLI.hpp> and <nlohmann/json.hpp> and nothing else of the host's include tree.
set(KESTRUM_HEADER_ROOT /usr/include CACHE PATH "Where the header-only libraries' folders are")

function(kestrum_header_library target folder probe package)
    if(NOT EXISTS ${KESTRUM_HEADER_ROOT}/${folder}/${probe})
        message(FATAL_ERROR "${KESTRUM_HEADER_ROOT}/${folder}/${probe} not found: install ${package} "
                            "(scripts/install-deps.sh)")
    endif()
    set(include_dir ${CMAKE_BINARY_DIR}/header_libraries/${folder})
    file(MAKE_DIRECTORY ${include_dir})
    file(CREATE_LINK ${KESTRUM_HEADER_ROOT}/${folder} ${include_dir}/${folder} SYMBOLIC)
    add_library(${target} INTERFACE IMPORTED GLOBAL)
    # Imported include folders are system folders: their headers are not held to our warnings.
    set_target_properties(${target} PROPERTIES INTERFACE_INCLUDE_DIRECTORIES ${include_dir})
endfunction()

kestrum_header_library(kestrum::cli11 CLI CLI.hpp libcli11-dev)
kestrum_header_library(kestrum::json nlohmann json.hpp nlohmann-json3-dev)
