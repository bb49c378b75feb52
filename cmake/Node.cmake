# The Node.js that the dashboard build and the tests run on: the pinned one scripts/setup installs
# into .tools/node when the system's is older than scripts/node.lock's minimum, else the system's.
#   CORVD_NODE, CORVD_NPM    the programs
#   CORVD_NODE_BIN_DIR       the folder to put first on the path of what they start, or empty
# A node older than the minimum stops the configure step with what it needs.
set(_corvd_pinned_node ${PROJECT_SOURCE_DIR}/.tools/node/bin)
if(EXISTS ${_corvd_pinned_node}/node)
  set(CORVD_NODE_BIN_DIR ${_corvd_pinned_node})
  set(CORVD_NODE ${_corvd_pinned_node}/node)
  set(CORVD_NPM ${_corvd_pinned_node}/npm)
else()
  set(CORVD_NODE_BIN_DIR "")
  find_program(CORVD_NODE node NO_CACHE REQUIRED)
  find_program(CORVD_NPM npm NO_CACHE REQUIRED)
endif()

file(STRINGS ${PROJECT_SOURCE_DIR}/scripts/node.lock _corvd_node_minimum REGEX "^minimum[ \t]")
string(REGEX REPLACE "^minimum[ \t]+([0-9.]+).*" "\\1" _corvd_node_minimum "${_corvd_node_minimum}")
execute_process(COMMAND ${CORVD_NODE} -p process.versions.node OUTPUT_VARIABLE _corvd_node_version
                OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE _corvd_node_status)
if(NOT _corvd_node_status EQUAL 0 OR _corvd_node_version VERSION_LESS _corvd_node_minimum)
  message(FATAL_ERROR "${CORVD_NODE} is Node ${_corvd_node_version}; the dashboard build and the tests need "
                      "${_corvd_node_minimum} or later. Run scripts/setup: it installs a pinned Node into .tools/node.")
endif()
message(STATUS "Node ${_corvd_node_version}: ${CORVD_NODE}")
