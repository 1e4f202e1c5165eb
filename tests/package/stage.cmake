# Installs the build BUILD (configuration CONFIG) into STAGE, emptied first so that nothing a
# former install left there can stand in for a file this one lacks.
file(REMOVE_RECURSE ${STAGE})
execute_process(COMMAND ${CMAKE_COMMAND} --install ${BUILD} --config ${CONFIG} --prefix ${STAGE}
                COMMAND_ERROR_IS_FATAL ANY)
