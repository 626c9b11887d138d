# Installs the front end's npm packages from its lock file, only when
# node_modules is missing or was installed from another lock file, then
# records the lock file's hash in STAMP (rewritten only when it changes, so
# the front-end build reruns only after a real change).
#   cmake -DFRONTEND_DIR=... -DNPM=... -DSTAMP=... -P frontend_deps.cmake

file(SHA256 ${FRONTEND_DIR}/package-lock.json lock_hash)
set(installed_marker ${FRONTEND_DIR}/node_modules/.corvane-lock.sha256)

set(installed_hash "")
if(EXISTS ${installed_marker})
  file(READ ${installed_marker} installed_hash)
endif()

if(NOT installed_hash STREQUAL lock_hash)
  message(STATUS "Installing the front end's npm packages (npm ci)")
  execute_process(
    COMMAND ${NPM} ci --no-audit --no-fund --update-notifier=false --loglevel=error
    WORKING_DIRECTORY ${FRONTEND_DIR}
    RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "npm ci failed in ${FRONTEND_DIR} (${rc})")
  endif()
  file(WRITE ${installed_marker} "${lock_hash}")
endif()

set(stamp_hash "")
if(EXISTS ${STAMP})
  file(READ ${STAMP} stamp_hash)
endif()
if(NOT stamp_hash STREQUAL lock_hash)
  file(WRITE ${STAMP} "${lock_hash}")
endif()
