# Builds each page of ui-src into one self-contained file: every marker
#   <!-- include: name.css -->  or  <!-- include: name.js -->  or  <!-- include: name.LICENSE -->
# is replaced by that file's text inside <style>, <script> or an HTML comment. A name may lie in
# a subfolder (vendor/uPlot.iife.min.js: third-party code kept in the repository, so the build
# needs no network). Every marker
#   <!-- doc: name FILE.md -->
# becomes the document DOCS/FILE.md rendered to HTML with cmark (CMARK), inside
# <template id="doc-name">. cmark's default mode leaves raw HTML and unsafe links out.
file(MAKE_DIRECTORY "${OUT}")
file(GLOB pages "${SRC}/*.html")
foreach(page IN LISTS pages)
  get_filename_component(name "${page}" NAME)
  file(READ "${page}" content)
  string(REGEX MATCHALL "<!-- include: [A-Za-z0-9_./-]+ -->" markers "${content}")
  foreach(marker IN LISTS markers)
    string(REGEX REPLACE "<!-- include: ([A-Za-z0-9_./-]+) -->" "\\1" part "${marker}")
    if(part MATCHES "\\.\\.")
      message(FATAL_ERROR "include outside the page sources: ${part}")
    endif()
    file(READ "${SRC}/${part}" text)
    if(part MATCHES "\\.css$")
      set(text "<style>\n${text}</style>")
    elseif(part MATCHES "LICENSE$")
      string(REPLACE "--" "- -" text "${text}")
      set(text "<!--\n${text}-->")
    else()
      set(text "<script>\n${text}</script>")
    endif()
    string(REPLACE "${marker}" "${text}" content "${content}")
  endforeach()
  string(REGEX MATCHALL "<!-- doc: [a-z]+ [A-Za-z0-9_.-]+\\.md -->" docs "${content}")
  foreach(marker IN LISTS docs)
    string(REGEX REPLACE "<!-- doc: ([a-z]+) ([A-Za-z0-9_.-]+) -->" "\\1" doc_name "${marker}")
    string(REGEX REPLACE "<!-- doc: ([a-z]+) ([A-Za-z0-9_.-]+) -->" "\\2" doc_file "${marker}")
    execute_process(COMMAND "${CMARK}" "${DOCS}/${doc_file}" OUTPUT_VARIABLE html RESULT_VARIABLE failed)
    if(failed)
      message(FATAL_ERROR "cmark could not render ${DOCS}/${doc_file}")
    endif()
    string(REPLACE "${marker}" "<template id=\"doc-${doc_name}\">\n${html}</template>" content "${content}")
  endforeach()
  file(WRITE "${OUT}/${name}.tmp" "${content}")
  file(RENAME "${OUT}/${name}.tmp" "${OUT}/${name}")
endforeach()
