# Makes the installer's archive: the product as `cmake --install` lays it out below /usr
# (everything but the installer's own archive), the installer actions file and the script it
# runs, zipped. Run as a script: -DBUILD=<build tree> -DSOURCE=<data/installer> -DOUTPUT=<zip>.
set(payload "${BUILD}/installer-payload")
file(REMOVE_RECURSE "${payload}")
file(REMOVE "${OUTPUT}")
execute_process(
  COMMAND ${CMAKE_COMMAND} -E env "DESTDIR=${payload}"
    ${CMAKE_COMMAND} --install "${BUILD}" --prefix /usr --component Unspecified --strip
  OUTPUT_QUIET
  RESULT_VARIABLE installed)
if(NOT installed EQUAL 0)
  message(FATAL_ERROR "The product could not be laid out for the installer's archive")
endif()
file(COPY "${SOURCE}/InstallerActions.xml" "${SOURCE}/install.sh" DESTINATION "${payload}")
execute_process(
  COMMAND zip -q -r -X "${OUTPUT}" .
  WORKING_DIRECTORY "${payload}"
  RESULT_VARIABLE zipped)
if(NOT zipped EQUAL 0)
  message(FATAL_ERROR "The installer's archive could not be made")
endif()
file(REMOVE_RECURSE "${payload}")
