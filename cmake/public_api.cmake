# The library's public API, declared once: the headers in include/kestrum/. The functions
# it exports are read from them (the four operations of usb_io.h and every KESTRUM_API
# function of the others); the linker's version script, the module-definition file and
# the export check all take that list.
set(KESTRUM_PUBLIC_HEADERS ${CMAKE_CURRENT_LIST_DIR}/../include/kestrum/usb_io.h
                           ${CMAKE_CURRENT_LIST_DIR}/../include/kestrum/kestrum.h
                           ${CMAKE_CURRENT_LIST_DIR}/../include/kestrum/kestrum_virtual.h)

# kestrum_api_functions(<out> <header>...): the names of the functions the headers declare,
# sorted.
function(kestrum_api_functions out)
    set(names "")
    foreach(header IN LISTS ARGN)
        file(READ ${header} text)
        string(REGEX REPLACE "/\\*([^*]|\\*[^/])*\\*/" "" text "${text}")  # no names from comments
        string(REGEX REPLACE "\n#[^\n]*" "" text "${text}")                # nor from the preprocessor
        string(REGEX MATCHALL "(KESTRUM_API[^;(]*[ *]|\nint )([a-z_0-9]+)\\(" declarations "${text}")
        foreach(declaration IN LISTS declarations)
            string(REGEX MATCH "([a-z_0-9]+)\\($" name "${declaration}")
            list(APPEND names ${CMAKE_MATCH_1})
        endforeach()
    endforeach()
    list(SORT names)
    list(REMOVE_DUPLICATES names)
    list(LENGTH names count)
    if(count LESS 5)
        message(FATAL_ERROR "only ${count} declarations found in ${ARGN}: the header scan is broken")
    endif()
    set(${out} ${names} PARENT_SCOPE)
endfunction()
