# Empties WORK, where every package test builds, so that each test configures afresh and no
# cache of an earlier run decides what it finds; then installs the build BUILD (configuration
# CONFIG) into WORK/stage.
file(REMOVE_RECURSE ${WORK})
execute_process(COMMAND ${CMAKE_COMMAND} --install ${BUILD} --config ${CONFIG}
                        --prefix ${WORK}/stage
                COMMAND_ERROR_IS_FATAL ANY)
