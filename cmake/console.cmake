# Prepares the console's files for embedding, from SRC into OUT:
#   OUT/files  every file; index.html gains a modulepreload link for each module
#              the page's entry imports statically (directly or not), so the
#              browser fetches the first screen's graph at once instead of level
#              by level; the modules only dynamic imports reach (the other
#              screens) load when first opened. sw.js gets the list of the files
#              it keeps for offline use at install (SHELL), the list of those it
#              keeps once they have been loaded (LATER), and a version that
#              changes with any of them;
#   OUT/gz, OUT/br  the text files compressed with gzip -9 and brotli -q 11
#              (BROTLI empty: no brotli copies), sent to browsers that take them.
# Files are written only when their content changes, so an unchanged console
# does not rebuild the program.
cmake_minimum_required(VERSION 3.20)

include("${CMAKE_CURRENT_LIST_DIR}/write_if_changed.cmake")

# The modules one file imports, as paths relative to SRC ("js/api.js"): static
# imports, re-exports and side-effect imports of "./x.js" in outvar, dynamic
# imports (import("./x.js")) in dynvar.
function(module_imports rel outvar dynvar)
  file(READ "${SRC}/${rel}" text)
  get_filename_component(dir "${rel}" DIRECTORY)
  string(REGEX MATCHALL "(from|import)[ \t\r\n]*\\(?[ \t\r\n]*\"\\./[^\"]+\\.js\"" refs "${text}")
  set(found "")
  set(dynamic "")
  foreach(ref IN LISTS refs)
    string(REGEX REPLACE ".*\"\\./([^\"]+)\"" "\\1" name "${ref}")
    if(ref MATCHES "^import[ \t\r\n]*\\(")
      list(APPEND dynamic "${dir}/${name}")
    else()
      list(APPEND found "${dir}/${name}")
    endif()
  endforeach()
  set(${outvar} "${found}" PARENT_SCOPE)
  set(${dynvar} "${dynamic}" PARENT_SCOPE)
endfunction()

file(READ "${SRC}/index.html" index)

# The entries: the page's module scripts.
string(REGEX MATCHALL "<script type=\"module\" src=\"/[^\"]+\"" scripts "${index}")
if(NOT scripts)
  message(FATAL_ERROR "console: index.html loads no module script")
endif()
set(queue "")
foreach(s IN LISTS scripts)
  string(REGEX REPLACE ".*src=\"/([^\"]+)\"" "\\1" entry "${s}")
  list(APPEND queue "${entry}")
endforeach()
set(entries "${queue}")

# Breadth first from the modules of queue, leaving out those of skip: the
# modules reached in outvar; the dynamic imports met on the way are followed
# too when follow_dynamic is set, and else listed in dynvar.
function(module_walk queue skip follow_dynamic outvar dynvar)
  set(seen "")
  set(dynamic "")
  while(queue)
    list(POP_FRONT queue rel)
    if(rel IN_LIST seen OR rel IN_LIST skip)
      continue()
    endif()
    if(NOT EXISTS "${SRC}/${rel}")
      message(FATAL_ERROR "console: a module imports ${rel}, which does not exist")
    endif()
    list(APPEND seen "${rel}")
    module_imports("${rel}" deps dyn)
    list(APPEND queue ${deps})
    if(follow_dynamic)
      list(APPEND queue ${dyn})
    else()
      list(APPEND dynamic ${dyn})
    endif()
  endwhile()
  set(${outvar} "${seen}" PARENT_SCOPE)
  set(${dynvar} "${dynamic}" PARENT_SCOPE)
endfunction()

# The first screen's graph, so the links list the entry's own imports before
# theirs; then what only dynamic imports reach (the later screens).
module_walk("${queue}" "" FALSE graph later_queue)
module_walk("${later_queue}" "${graph}" TRUE later unused)

set(links "")
foreach(rel IN LISTS graph)
  if(NOT rel IN_LIST entries)
    string(APPEND links "  <link rel=\"modulepreload\" href=\"/${rel}\">\n")
  endif()
endforeach()
list(GET scripts 0 first)
string(FIND "${index}" "${first}" at)
string(SUBSTRING "${index}" 0 ${at} head)
string(REGEX MATCH "[ \t]*$" indent "${head}")
string(LENGTH "${head}" headlen)
string(LENGTH "${indent}" indentlen)
math(EXPR cut "${headlen} - ${indentlen}")
string(SUBSTRING "${index}" 0 ${cut} before)
string(SUBSTRING "${index}" ${cut} -1 after)
set(index "${before}${links}${after}")

# What the service worker keeps: every file but itself and the install icons,
# at install but for the modules of the later screens, which it keeps once
# they have been loaded.
file(GLOB_RECURSE all RELATIVE "${SRC}" "${SRC}/*")
list(SORT all)
set(shell "")
set(later_shell "")
set(hashes "")
foreach(rel IN LISTS all)
  if(rel STREQUAL "sw.js" OR rel MATCHES "\\.png$")
    continue()
  endif()
  file(SHA256 "${SRC}/${rel}" h)
  string(APPEND hashes "${rel}:${h}\n")
  if(rel IN_LIST later)
    list(APPEND later_shell "\"/${rel}\"")
  elseif(rel STREQUAL "index.html")
    list(APPEND shell "\"/\"")  # the page is kept under the address it is loaded from
  else()
    list(APPEND shell "\"/${rel}\"")
  endif()
endforeach()
string(SHA256 version "${hashes}${links}")
string(SUBSTRING "${version}" 0 16 version)
list(JOIN shell ", " shell)
list(JOIN later_shell ", " later_shell)
file(READ "${SRC}/sw.js" sw)
foreach(marker "const VERSION = \"\";" "const SHELL = [];" "const LATER = [];")
  string(FIND "${sw}" "${marker}" found)
  if(found EQUAL -1)
    message(FATAL_ERROR "console: sw.js lacks the line '${marker}' that the build fills in")
  endif()
endforeach()
string(REPLACE "const VERSION = \"\";" "const VERSION = \"${version}\";" sw "${sw}")
string(REPLACE "const SHELL = [];" "const SHELL = [${shell}];" sw "${sw}")
string(REPLACE "const LATER = [];" "const LATER = [${later_shell}];" sw "${sw}")

file(MAKE_DIRECTORY "${OUT}/files" "${OUT}/gz" "${OUT}/br")
foreach(rel IN LISTS all)
  get_filename_component(d "${rel}" DIRECTORY)
  file(MAKE_DIRECTORY "${OUT}/files/${d}" "${OUT}/gz/${d}" "${OUT}/br/${d}")
  if(rel STREQUAL "index.html")
    write_if_changed("${OUT}/files/${rel}" "${index}")
  elseif(rel STREQUAL "sw.js")
    write_if_changed("${OUT}/files/${rel}" "${sw}")
  else()
    file(COPY_FILE "${SRC}/${rel}" "${OUT}/files/${rel}" ONLY_IF_DIFFERENT)
  endif()
  if(NOT rel MATCHES "\\.(html|css|js|svg|webmanifest)$")
    continue()
  endif()
  # Compressed copies are made again only when the file has changed since.
  set(src "${OUT}/files/${rel}")
  foreach(kind gz br)
    set(dst "${OUT}/${kind}/${rel}")
    if(EXISTS "${dst}" AND NOT "${src}" IS_NEWER_THAN "${dst}")
      continue()
    endif()
    if(kind STREQUAL "gz")
      execute_process(COMMAND "${GZIP}" -9 -n -c "${src}" OUTPUT_FILE "${dst}" RESULT_VARIABLE rc)
    elseif(BROTLI)
      execute_process(COMMAND "${BROTLI}" -q 11 -c "${src}" OUTPUT_FILE "${dst}" RESULT_VARIABLE rc)
    else()
      continue()
    endif()
    if(NOT rc EQUAL 0)
      file(REMOVE "${dst}")
      message(FATAL_ERROR "console: compressing ${rel} (${kind}) failed: ${rc}")
    endif()
  endforeach()
endforeach()

# Files removed from the console leave the generated folders too.
foreach(kind files gz br)
  file(GLOB_RECURSE made RELATIVE "${OUT}/${kind}" "${OUT}/${kind}/*")
  foreach(rel IN LISTS made)
    if(NOT rel IN_LIST all)
      file(REMOVE "${OUT}/${kind}/${rel}")
    endif()
  endforeach()
endforeach()
file(TOUCH "${OUT}/stamp")
