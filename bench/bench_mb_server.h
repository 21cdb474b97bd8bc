// A Modbus TCP device on loopback for the benchmarks: libmodbus's own server
// in a thread of the benchmark program, one connection at a time, until the
// listening socket is shut down. Its holding registers start at i * 7; with
// moving set, every answer first adds 1 to each of them, so that a poller
// sees every value change.
#pragma once

#include <arpa/inet.h>
#include <modbus.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <thread>

class bench_mb_server {
public:
    bench_mb_server(int unit, int registers, bool moving)
        : unit_(unit), registers_(registers), moving_(moving) {}
    ~bench_mb_server() { stop(); }
    bench_mb_server(const bench_mb_server&) = delete;
    bench_mb_server& operator=(const bench_mb_server&) = delete;

    // Listens on a free port of 127.0.0.1 and serves from a thread.
    bool start() {
        ctx_ = modbus_new_tcp("127.0.0.1", 0);
        map_ = modbus_mapping_new(0, 0, registers_, 0);
        if (!ctx_ || !map_) return false;
        for (int i = 0; i < registers_; ++i) map_->tab_registers[i] = static_cast<uint16_t>(i * 7);
        modbus_set_slave(ctx_, unit_);
        listen_ = modbus_tcp_listen(ctx_, 1);
        if (listen_ < 0) return false;
        sockaddr_in a{};
        socklen_t len = sizeof a;
        getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this] { run(); });
        return true;
    }
    void stop() {
        stopping_ = true;
        if (listen_ >= 0) shutdown(listen_, SHUT_RDWR);
        if (thread_.joinable()) thread_.join();
        if (listen_ >= 0) close(listen_);
        listen_ = -1;
        if (map_) modbus_mapping_free(map_);
        map_ = nullptr;
        if (ctx_) modbus_free(ctx_);
        ctx_ = nullptr;
    }
    int port() const { return port_; }
    // Requests answered so far.
    long long answers() const { return answers_.load(std::memory_order_relaxed); }

private:
    void run() {
        uint8_t query[MODBUS_TCP_MAX_ADU_LENGTH];
        while (!stopping_) {
            int s = listen_;
            if (modbus_tcp_accept(ctx_, &s) < 0) break;
            for (;;) {
                const int rc = modbus_receive(ctx_, query);
                if (rc > 0) {
                    if (moving_) {
                        for (int i = 0; i < registers_; ++i) ++map_->tab_registers[i];
                    }
                    modbus_reply(ctx_, query, rc, map_);
                    answers_.fetch_add(1, std::memory_order_relaxed);
                } else if (rc == -1) {
                    break;
                }
            }
            modbus_close(ctx_);
        }
    }

    const int unit_;
    const int registers_;
    const bool moving_;
    modbus_t* ctx_ = nullptr;
    modbus_mapping_t* map_ = nullptr;
    int listen_ = -1;
    int port_ = 0;
    std::atomic<bool> stopping_{false};
    std::atomic<long long> answers_{0};
    std::thread thread_;
};
