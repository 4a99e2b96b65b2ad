# Installs the page's npm packages with `npm ci` when web/node_modules is
# missing or older than package-lock.json; otherwise does nothing, so that it
# can run on every build. Called as
#   cmake -DNPM=... -DWEB_DIR=... -P ensure_modules.cmake
set(lock "${WEB_DIR}/package-lock.json")
# npm ci writes this file last, once every package is in place.
set(stamp "${WEB_DIR}/node_modules/.package-lock.json")
if(EXISTS "${stamp}" AND NOT "${lock}" IS_NEWER_THAN "${stamp}")
  return()
endif()
message(STATUS "Installing the page's npm packages (npm ci in ${WEB_DIR})")
# No install scripts: esbuild's platform binary comes as a package of its own.
execute_process(
  COMMAND "${NPM}" ci --ignore-scripts --no-audit --no-fund --loglevel=error
  WORKING_DIRECTORY "${WEB_DIR}"
  RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "npm ci in ${WEB_DIR} failed (status ${status})")
endif()
# npm ci keeps the lock file's time; mark the stamp as newer than the lock.
file(TOUCH "${stamp}")
