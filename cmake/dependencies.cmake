# System libraries, all from Debian packages (scripts/install-deps installs them).
find_package(Threads REQUIRED)
find_package(PkgConfig REQUIRED)
find_package(fmt REQUIRED)
find_package(Protobuf REQUIRED)
find_package(gRPC CONFIG REQUIRED)
find_package(CURL REQUIRED)
find_package(nlohmann_json REQUIRED)
find_package(zstd CONFIG REQUIRED)
pkg_check_modules(LZ4 REQUIRED IMPORTED_TARGET liblz4)
if(KIVO_BUILD_TESTS OR KIVO_BUILD_BENCH)
  find_package(GTest REQUIRED)
  find_package(benchmark REQUIRED)
endif()

# Node-API headers: the npm package first, the system's Node headers as fallback.
find_path(NODE_API_INCLUDE_DIR node_api.h
  PATHS ${CMAKE_SOURCE_DIR}/node_modules/node-api-headers/include /usr/include/node
  NO_DEFAULT_PATH)
if(NOT NODE_API_INCLUDE_DIR)
  message(FATAL_ERROR "node_api.h not found: run scripts/install-deps")
endif()
# The modules compile against a copy in the build directory: its path relative to the build is
# then the same in a checkout and in an installed package (whose headers come from its own
# node_modules), so a compiler cache with a base directory, as CI's, serves the package test's
# install from the plain build's objects.
file(GLOB node_api_headers ${NODE_API_INCLUDE_DIR}/*.h)
foreach(header ${node_api_headers})
  get_filename_component(name ${header} NAME)
  configure_file(${header} ${CMAKE_BINARY_DIR}/node-api/${name} COPYONLY)
endforeach()
set(KIVO_NODE_API_INCLUDE ${CMAKE_BINARY_DIR}/node-api)

# gRPC headers without linking anything: libraries that call gRPC compile against these and leave
# the choice of shared (tests, fake service) or static-hidden (kivo.node) to the final link.
add_library(kivo_grpc_headers INTERFACE)
target_include_directories(kivo_grpc_headers INTERFACE
  $<TARGET_PROPERTY:gRPC::grpc++,INTERFACE_INCLUDE_DIRECTORIES>)

# Shared gRPC for tests, benchmarks and the fake service.
add_library(kivo_grpc_shared INTERFACE)
target_link_libraries(kivo_grpc_shared INTERFACE gRPC::grpc++ protobuf::libprotobuf)

# kivo.node: gRPC core and its C dependencies statically and hidden, so none of them binds to the
# OpenSSL, zlib and c-ares copies that the node executable exports; protobuf, re2 and Abseil shared.
set(KIVO_LIBDIR /usr/lib/${CMAKE_LIBRARY_ARCHITECTURE})
pkg_check_modules(GRPCPP_PC REQUIRED grpc++)
set(kivo_grpc_static_names grpc++ grpc upb gpr address_sorting cares ssl crypto z)
set(kivo_grpc_rest ${GRPCPP_PC_LIBRARIES})
list(REMOVE_ITEM kivo_grpc_rest ${kivo_grpc_static_names})
list(REMOVE_DUPLICATES kivo_grpc_rest)
set(kivo_grpc_archives)
foreach(name ${kivo_grpc_static_names})
  list(APPEND kivo_grpc_archives ${KIVO_LIBDIR}/lib${name}.a)
endforeach()
add_library(kivo_grpc_static INTERFACE)
target_link_libraries(kivo_grpc_static INTERFACE
  -Wl,--start-group ${kivo_grpc_archives} -Wl,--end-group
  -Wl,--exclude-libs,ALL -Wl,-Bsymbolic
  protobuf::libprotobuf ${kivo_grpc_rest} dl Threads::Threads)
