/*
 * Starts the peer program as a child process with its standard input and output on pipes, so the
 * test can write lines to it and read lines back. finish or the destructor closes the peer's input
 * and reaps the process.
 */
#pragma once
// The test's other process (WsnPeer), spoken to line by line over its standard input and output.

#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

extern char** environ;

namespace test {

class Peer {
public:
    explicit Peer(std::vector<std::string> arguments) {
        const char* dir = std::getenv("VYX_TEST_BINARY_DIR");
        // The program is bin/dt-wsn-peer under VYX_TEST_BINARY_DIR, or under the working directory
        // when that variable is unset.
        const std::string program = std::string(dir ? dir : ".") + "/bin/dt-wsn-peer";
        arguments.insert(arguments.begin(), program);
        std::vector<char*> argv;
        for (auto& argument : arguments) argv.push_back(argument.data());
        argv.push_back(nullptr);
        int toPeer[2], fromPeer[2];
        if (::pipe(toPeer) != 0 || ::pipe(fromPeer) != 0) throw std::runtime_error("pipe");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // In the child, the read end of one pipe becomes standard input and the write end of the
        // other becomes standard output. The unused ends are closed in the child, so the child
        // holds no writer of its own input and sees end of file once the parent closes in_.
        posix_spawn_file_actions_adddup2(&actions, toPeer[0], 0);
        posix_spawn_file_actions_adddup2(&actions, fromPeer[1], 1);
        posix_spawn_file_actions_addclose(&actions, toPeer[1]);
        posix_spawn_file_actions_addclose(&actions, fromPeer[0]);
        if (posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), environ) != 0) {
            throw std::runtime_error("cannot start " + program);
        }
        posix_spawn_file_actions_destroy(&actions);
        ::close(toPeer[0]);
        ::close(fromPeer[1]);
        // The parent has closed the child's ends, so reading out_ stops once the peer exits.
        in_ = ::fdopen(toPeer[1], "w");
        out_ = ::fdopen(fromPeer[0], "r");
    }

    ~Peer() {
        if (in_) std::fclose(in_);
        int status = 0;
        if (pid_ > 0) ::waitpid(pid_, &status, 0);
        std::fclose(out_);
    }

    void send(const std::string& line) {
        std::fputs((line + "\n").c_str(), in_);
        std::fflush(in_);
    }

    // The next line the peer writes, without its line end; empty when it ended.
    std::string receive() {
        char buffer[256];
        // fgets stops after 255 characters, so a longer line comes back over several calls.
        if (!std::fgets(buffer, sizeof buffer, out_)) return {};
        std::string line(buffer);
        if (!line.empty() && line.back() == '\n') line.pop_back();
        return line;
    }

    // Ends the peer's input and waits for its exit status.
    int finish() {
        // Closing first lets the peer see the end of its input. Clearing in_ and pid_ keeps the
        // destructor from closing or waiting a second time.
        std::fclose(in_);
        in_ = nullptr;
        int status = 0;
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

private:
    pid_t pid_ = -1;
    FILE* in_ = nullptr;
    FILE* out_ = nullptr;
};

}  // namespace test
