# Copies an add-on module of three.js into the viewer's page, pointing its bare import of
# 'three' at the module file beside it: the page loads modules by path only (an import map is
# an inline script, which the page's content security policy does not allow).
#   cmake -DSRC=.../OrbitControls.js -DDST=.../vendor/OrbitControls.js -P ravik_vendor_module.cmake
file(READ "${SRC}" text)
string(FIND "${text}" "from 'three';" at)
if(at EQUAL -1)
  message(FATAL_ERROR "${SRC} does not import from 'three' as expected")
endif()
string(REPLACE "from 'three';" "from './three.module.js';" text "${text}")
file(WRITE "${DST}" "${text}")
