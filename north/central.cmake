# The central-server link: TLS session, connection manager, broker client.
# Included by north/CMakeLists.txt after trq_north is defined.
set(TRQ_CENTRAL_DIR ${CMAKE_CURRENT_LIST_DIR})

# The session and the TLS context set-up include Asio's SSL headers; they sit
# in a library of their own compiled in the heavy job pool.
add_library(trq_north_session STATIC
  ${TRQ_CENTRAL_DIR}/TRQSessionFrame.cpp
  ${TRQ_CENTRAL_DIR}/TRQSessionCommands.cpp
  ${TRQ_CENTRAL_DIR}/TRQSession.cpp
  ${TRQ_CENTRAL_DIR}/TRQSessionTls.cpp)
target_link_libraries(trq_north_session PUBLIC trq_base Boost::boost OpenSSL::SSL OpenSSL::Crypto Threads::Threads)
set_property(TARGET trq_north_session PROPERTY JOB_POOL_COMPILE heavy)

target_sources(trq_north PRIVATE
  ${TRQ_CENTRAL_DIR}/BrokerClient.cpp
  ${TRQ_CENTRAL_DIR}/ConnectionManager.cpp
  ${TRQ_CENTRAL_DIR}/ConnectionManagerDaemon.cpp
  ${TRQ_CENTRAL_DIR}/TRQSessionPorts.cpp)
target_link_libraries(trq_north PUBLIC trq_north_session trq_ports trq_hal OpenSSL::Crypto)
