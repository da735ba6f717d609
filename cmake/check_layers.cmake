# Checks that every layer includes only what it may build on:
#   cmake -DSOURCE_DIR=<repository> -P cmake/check_layers.cmake
#
# An include "layer/file.h" names a header of that layer; an include without a folder
# names a header beside the including file (its own layer). The module layer's internal
# header is for module/ alone (and the tests and benchmarks of its internals, which are
# not checked here).
#
#   protocol   protocol (the bottom: no operating system, no I/O)
#   device     device, protocol (the module's own behaviour: no operating system, no I/O)
#   platform   platform, protocol
#   module     module, platform, protocol
#   input      input, module, platform, protocol
#   sim        sim, device, input, module, platform, protocol
#   host       host, record, signal, sim, input, module, platform, protocol
#   record     record, input, platform, protocol (the recorder: below lib and tools)
#   signal     signal (edges, debounce, output patterns: portable, no clock of its own)
#   framework  framework
#   res        res
#   app        app, framework, res, sim, input, module, platform, protocol
#   tools      tools, host, record, signal, sim, input, module, platform, protocol
#   lib        lib, host, record, signal, sim, input, module, platform, protocol
#   gadget     gadget, device, protocol (kestrum-gadget: a Linux machine as a module)
#
# The public headers (include/kestrum/, named "kestrum/...") are the library's: lib/ may
# include them all; every other layer only the module interface, kestrum/usb_io.h.
cmake_minimum_required(VERSION 3.25)

set(layers protocol device platform module input sim host record signal framework res app tools lib gadget)
set(allowed_protocol protocol)
set(allowed_device device protocol)
set(allowed_platform platform protocol)
set(allowed_module module platform protocol)
set(allowed_input input module platform protocol)
set(allowed_sim sim device input module platform protocol)
set(allowed_framework framework)
set(allowed_res res)
set(allowed_app app framework res sim input module platform protocol)
set(allowed_host host record signal sim input module platform protocol)
set(allowed_record record input platform protocol)
set(allowed_signal signal)
set(allowed_tools tools host record signal sim input module platform protocol)
set(allowed_lib lib host record signal sim input module platform protocol)
set(allowed_gadget gadget device protocol)

set(violations "")
foreach(layer IN LISTS layers)
    file(GLOB_RECURSE files RELATIVE ${SOURCE_DIR}
         ${SOURCE_DIR}/${layer}/*.h ${SOURCE_DIR}/${layer}/*.cpp ${SOURCE_DIR}/${layer}/*.rc)
    foreach(file IN LISTS files)
        file(STRINGS ${SOURCE_DIR}/${file} lines REGEX "^[ \t]*#[ \t]*include[ \t]*[\"<]")
        foreach(line IN LISTS lines)
            string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*[\"<]([^\">]*)[\">].*$" "\\1" header "${line}")
            if(header MATCHES "^\\.\\./")
                list(APPEND violations "${file}: '${header}' reaches out of its folder; name the layer instead")
                continue()
            endif()
            if(header MATCHES "^kestrum/")
                if(NOT layer STREQUAL "lib" AND NOT header STREQUAL "kestrum/usb_io.h")
                    list(APPEND violations "${file}: '${header}' is the library's public API; only lib/ includes it")
                endif()
                continue()
            endif()
            if(NOT header MATCHES "^([^/]+)/")
                continue()  # beside the including file, or a system header
            endif()
            set(target ${CMAKE_MATCH_1})
            if(NOT target IN_LIST layers)
                continue()  # a system header in a folder (sys/, linux/, gtest/, ...)
            endif()
            if(header STREQUAL "module/usb_io_internal.h" AND NOT layer STREQUAL "module")
                list(APPEND violations "${file}: '${header}' is internal to the module layer")
            elseif(NOT target IN_LIST allowed_${layer})
                list(APPEND violations "${file}: the ${layer} layer may not include '${header}'")
            endif()
        endforeach()
    endforeach()
endforeach()

if(violations)
    list(JOIN violations "\n  " text)
    message(FATAL_ERROR "Layering violations:\n  ${text}")
endif()
if(STAMP)
    file(TOUCH ${STAMP})
endif()
