# Builds the web dashboard and snapshots it for embedding. Run by ui/CMakeLists.txt as
#   cmake -DUI_DIR=<ui> -DNPM=<npm> -DSNAPSHOT_DIR=<dir> -DLIST_FILE=<file> [-DNODE_BIN_DIR=<dir>] -P build-dashboard.cmake
# npm writes ui/build in the source tree, which several build folders share; each build folder embeds
# its own copy so a rebuild from another folder (new hashed names) never breaks its file list.
cmake_minimum_required(VERSION 3.25)
foreach(var UI_DIR NPM SNAPSHOT_DIR LIST_FILE)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "build-dashboard: ${var} is not set")
  endif()
endforeach()

# npm and the build's own programs run on the pinned Node when there is one.
if(NODE_BIN_DIR)
  set(ENV{PATH} "${NODE_BIN_DIR}:$ENV{PATH}")
endif()

# One npm run at a time over the shared source tree.
file(LOCK ${UI_DIR}/.build-lock.tmp GUARD PROCESS TIMEOUT 900)

# Install from the lock when node_modules is missing or was installed from another lock.
# The stamp is the one scripts/setup writes, so the two agree on when to reinstall.
file(SHA256 ${UI_DIR}/package-lock.json lock_sum)
set(stamp ${UI_DIR}/node_modules/.corvd-lock-stamp)
set(installed_sum "")
if(EXISTS ${stamp})
  file(STRINGS ${stamp} installed_sum LIMIT_COUNT 1)
endif()
if(NOT IS_DIRECTORY ${UI_DIR}/node_modules OR NOT installed_sum STREQUAL lock_sum)
  message(STATUS "dashboard: npm ci")
  execute_process(COMMAND ${NPM} ci --no-audit --no-fund --loglevel=error
    WORKING_DIRECTORY ${UI_DIR} COMMAND_ERROR_IS_FATAL ANY)
  file(WRITE ${stamp} "${lock_sum}\n")
endif()

message(STATUS "dashboard: npm run build")
execute_process(COMMAND ${NPM} run build --silent -- --logLevel warn
  WORKING_DIRECTORY ${UI_DIR} COMMAND_ERROR_IS_FATAL ANY)
if(NOT EXISTS ${UI_DIR}/build/index.html)
  message(FATAL_ERROR "dashboard: the build wrote no build/index.html")
endif()

file(REMOVE_RECURSE ${SNAPSHOT_DIR})
file(COPY ${UI_DIR}/build/ DESTINATION ${SNAPSHOT_DIR})
file(GLOB_RECURSE files LIST_DIRECTORIES false RELATIVE ${SNAPSHOT_DIR} ${SNAPSHOT_DIR}/*)
list(SORT files)
list(JOIN files "\n" listing)
file(WRITE ${LIST_FILE}.tmp "${listing}\n")
file(RENAME ${LIST_FILE}.tmp ${LIST_FILE})
