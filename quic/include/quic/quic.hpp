#pragma once
#include "quic/config.hpp"
#include "quic/connection.hpp"
#include "quic/endpoint.hpp"
#include "quic/error.hpp"
#include "quic/socket.hpp"
#include "quic/udp_socket.hpp"
