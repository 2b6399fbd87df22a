// A program whose value tests watch for the instructions that write and
// read it (tests/support/watch_child_layout.h tells what it does and
// prints). x86-64 only: the three functions are written in assembly, so
// that each touches the value with one known instruction.
#include <sched.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

extern "C" {
void kova_watch_write_a(std::uint64_t* value, std::uint64_t x);
void kova_watch_write_b(std::uint64_t* value, std::uint64_t x);
std::uint64_t kova_watch_read(const std::uint64_t* value);
extern const char kova_watch_write_a_after[], kova_watch_write_a_end[];
extern const char kova_watch_write_b_after[], kova_watch_write_b_end[];
extern const char kova_watch_read_after[], kova_watch_read_end[];
#ifdef KOVA_WATCH_CHILD_LOW
void kova_watch_write_c(std::uint64_t* value, std::uint64_t x, void* lowStackTop);
extern const char kova_watch_write_c32[], kova_watch_write_c_after[], kova_watch_write_c_end[];
#endif
}

// Each label right after the instruction that touches the value, and one
// past the function's end.
asm(R"(
    .pushsection .text
    .p2align 4
    .globl kova_watch_write_a, kova_watch_write_a_after, kova_watch_write_a_end
    .type kova_watch_write_a, @function
kova_watch_write_a:
    movq %rsi, (%rdi)
kova_watch_write_a_after:
    ret
kova_watch_write_a_end:
    .size kova_watch_write_a, . - kova_watch_write_a

    .p2align 4
    .globl kova_watch_write_b, kova_watch_write_b_after, kova_watch_write_b_end
    .type kova_watch_write_b, @function
kova_watch_write_b:
    leaq 1(%rsi), %rax
    movq %rax, (%rdi)
kova_watch_write_b_after:
    ret
kova_watch_write_b_end:
    .size kova_watch_write_b, . - kova_watch_write_b

    .p2align 4
    .globl kova_watch_read, kova_watch_read_after, kova_watch_read_end
    .type kova_watch_read, @function
kova_watch_read:
    movq (%rdi), %rax
kova_watch_read_after:
    ret
kova_watch_read_end:
    .size kova_watch_read, . - kova_watch_read
    .popsection
)");

#ifdef KOVA_WATCH_CHILD_LOW
// Writer C: from 64-bit code a far call into the 32-bit code segment of
// Linux's x86-64 user space (selector 0x23), which stores the low half of x
// as a 32-bit program would, and a far return to 64-bit code (0x33). The
// 32-bit code sees only the low halves of the registers, so its stack, the
// value and the code itself lie below 4 GiB: only in the low build. Its
// data segment register is null in 64-bit code; 32-bit code needs the user
// data segment (0x2b) there.
asm(R"(
    .pushsection .text
    .p2align 4
    .globl kova_watch_write_c
    .type kova_watch_write_c, @function
kova_watch_write_c:
    push %rbx
    mov %rsp, %rbx
    mov %rdx, %rsp
    sub $8, %rsp
    movl $kova_watch_write_c32, (%rsp)
    movl $0x23, 4(%rsp)
    lcall *(%rsp)
    mov %rbx, %rsp
    pop %rbx
    ret
    .size kova_watch_write_c, . - kova_watch_write_c

    .p2align 4
    .globl kova_watch_write_c32, kova_watch_write_c_after, kova_watch_write_c_end
    .code32
kova_watch_write_c32:
    mov $0x2b, %eax
    mov %eax, %ds
    movl %esi, (%edi)
kova_watch_write_c_after:
    lret
kova_watch_write_c_end:
    .code64
    .popsection
)");
#endif

namespace {

// Initialised, so it lies in .data: above 4 GiB in the PIE build, below it
// in the other. On a line of its own, so the counters beside it never
// touch its bytes.
alignas(64) std::uint64_t watchedValue = 0x4B4F5641;

// A churning loop's call starts a thread that calls the writer once, and
// waits for it to end.
enum class Loop { WriterA, WriterB, Reader, WriterC, ChurnA, ChurnB };

class Loops {
  public:
    explicit Loops(long rate) : interval_(rate > 0 ? 1'000'000'000 / rate : 0) {}

    void Start(Loop loop, pid_t* tid = nullptr) {
        std::unique_lock lock(mutex_);
        ++loops_;
        const std::size_t ready = started_;
        threads_.emplace_back([this, loop] { Run(loop); });
        changed_.wait(lock, [&] { return started_ > ready; });
        if (tid != nullptr) {
            *tid = lastTid_;
        }
    }

    void SetRunning(bool running) {
        std::unique_lock lock(mutex_);
        running_.store(running, std::memory_order_release);
        changed_.notify_all();
        if (!running) {
            changed_.wait(lock, [&] { return parked_ == loops_; });
        }
    }

    void Once(Loop loop) { Call(loop); }

    // One call on each CPU this thread may run on, moving to each in turn.
    void OnEachCpu(Loop loop) {
        cpu_set_t allowed;
        if (::sched_getaffinity(0, sizeof allowed, &allowed) != 0) {
            std::perror("sched_getaffinity");
            std::exit(1);
        }
        for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
            if (!CPU_ISSET(cpu, &allowed)) {
                continue;
            }
            cpu_set_t one;
            CPU_ZERO(&one);
            CPU_SET(cpu, &one);
            if (::sched_setaffinity(0, sizeof one, &one) == 0) {
                Call(loop);
            }
        }
        ::sched_setaffinity(0, sizeof allowed, &allowed);
    }

    std::string Counts() const {
        return std::to_string(counts_[0].load()) + " " + std::to_string(counts_[1].load()) + " " +
               std::to_string(counts_[2].load()) + " " + std::to_string(counts_[3].load());
    }

  private:
    // Writer C, on a stack below 4 GiB of this thread's own.
    static void WriteAs32BitCode([[maybe_unused]] std::uint64_t x) {
#ifdef KOVA_WATCH_CHILD_LOW
        constexpr std::size_t kStackSize = 0x4000;
        thread_local void* stack = nullptr;
        if (stack == nullptr) {
            stack = ::mmap(nullptr, kStackSize, PROT_READ | PROT_WRITE,
                           MAP_PRIVATE | MAP_ANONYMOUS | MAP_32BIT, -1, 0);
            if (stack == MAP_FAILED) {
                std::perror("mmap(MAP_32BIT)");
                std::exit(1);
            }
        }
        kova_watch_write_c(&watchedValue, x, static_cast<unsigned char*>(stack) + kStackSize);
#endif
    }

    void Call(Loop loop) {
        if (loop == Loop::ChurnA || loop == Loop::ChurnB) {
            const Loop writer = loop == Loop::ChurnA ? Loop::WriterA : Loop::WriterB;
            std::thread([this, writer] { Call(writer); }).join();
            return;
        }
        const auto index = static_cast<std::size_t>(loop);
        const std::uint64_t n = counts_[index].load(std::memory_order_relaxed);
        if (loop == Loop::WriterA) {
            kova_watch_write_a(&watchedValue, n);
        } else if (loop == Loop::WriterB) {
            kova_watch_write_b(&watchedValue, n);
        } else if (loop == Loop::WriterC) {
            WriteAs32BitCode(n);
        } else {
            sink_ += kova_watch_read(&watchedValue);
        }
        counts_[index].fetch_add(1, std::memory_order_relaxed);
    }

    void Run(Loop loop) {
        std::unique_lock lock(mutex_);
        lastTid_ = static_cast<pid_t>(::syscall(SYS_gettid));
        ++started_;
        for (;;) {
            ++parked_;
            changed_.notify_all();
            changed_.wait(lock, [&] { return running_.load(std::memory_order_acquire); });
            --parked_;
            lock.unlock();
            timespec next{};
            ::clock_gettime(CLOCK_MONOTONIC, &next);
            while (running_.load(std::memory_order_acquire)) {
                Call(loop);
                if (interval_ > 0) {
                    Pace(next);
                }
            }
            lock.lock();
        }
    }

    // Sleeps to the next call's time; a loop that fell behind starts
    // afresh instead of catching up in a burst.
    void Pace(timespec& next) const {
        next.tv_nsec += interval_;
        while (next.tv_nsec >= 1'000'000'000) {
            next.tv_nsec -= 1'000'000'000;
            ++next.tv_sec;
        }
        timespec now{};
        ::clock_gettime(CLOCK_MONOTONIC, &now);
        if (now.tv_sec > next.tv_sec + 1) {
            next = now;
        }
        while (::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr) == EINTR) {
        }
    }

    const long interval_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::atomic<bool> running_{false};
    std::size_t loops_ = 0;
    std::size_t parked_ = 0;
    std::size_t started_ = 0;
    pid_t lastTid_ = 0;
    std::atomic<std::uint64_t> counts_[4] = {};
    std::uint64_t sink_ = 0;
    std::vector<std::thread> threads_;  // never joined: the program exits past them
};

#ifdef KOVA_WATCH_CHILD_LOW
constexpr bool kHasWriterC = true;
#else
constexpr bool kHasWriterC = false;
#endif

bool LoopOf(const std::string& name, Loop& loop) {
    if (name == "a") {
        loop = Loop::WriterA;
    } else if (name == "b") {
        loop = Loop::WriterB;
    } else if (name == "c" && kHasWriterC) {
        loop = Loop::WriterC;
    } else {
        return false;
    }
    return true;
}

std::uintmax_t At(const void* address) {
    return reinterpret_cast<std::uintptr_t>(address);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2 || argc > 3) {
        std::fprintf(stderr, "usage: %s RATE [LOOPS]\n", argv[0]);
        return 2;
    }
    // Any process of the same user may reach it, also under Yama's
    // ptrace_scope 1; without Yama the call fails with EINVAL and is not needed.
    if (::prctl(PR_SET_PTRACER, PR_SET_PTRACER_ANY, 0, 0, 0) != 0 && errno != EINVAL) {
        std::perror("prctl(PR_SET_PTRACER)");
    }
    Loops loops(std::strtol(argv[1], nullptr, 10));
    const std::string started = argc == 3 ? argv[2] : "abr";
    for (const char letter : started) {
        if (letter == 'a') {
            loops.Start(Loop::WriterA);
        } else if (letter == 'b') {
            loops.Start(Loop::WriterB);
        } else if (letter == 'r') {
            loops.Start(Loop::Reader);
        } else if (letter == 'c' && kHasWriterC) {
            loops.Start(Loop::WriterC);
        }
    }

#ifdef KOVA_WATCH_CHILD_LOW
    const void* c[3] = {kova_watch_write_c32, kova_watch_write_c_after, kova_watch_write_c_end};
#else
    const void* c[3] = {};
#endif
    std::printf(
        "%d %jx %jx %jx %jx %jx %jx %jx %jx %jx %jx %jx %jx %jx\n", static_cast<int>(::getpid()),
        At(&watchedValue), At(reinterpret_cast<const void*>(&kova_watch_write_a)),
        At(kova_watch_write_a_after), At(kova_watch_write_a_end),
        At(reinterpret_cast<const void*>(&kova_watch_write_b)), At(kova_watch_write_b_after),
        At(kova_watch_write_b_end), At(reinterpret_cast<const void*>(&kova_watch_read)),
        At(kova_watch_read_after), At(kova_watch_read_end), At(c[0]), At(c[1]), At(c[2]));
    std::fflush(stdout);

    std::string line;
    while (std::getline(std::cin, line)) {
        Loop loop{};
        if (line == "run" || line == "stop") {
            loops.SetRunning(line == "run");
            std::printf("%s\n", loops.Counts().c_str());
        } else if (line.starts_with("once ") && LoopOf(line.substr(5), loop)) {
            loops.Once(loop);
            std::printf("%s\n", loops.Counts().c_str());
        } else if (line.starts_with("each ") && LoopOf(line.substr(5), loop)) {
            loops.OnEachCpu(loop);
            std::printf("%s\n", loops.Counts().c_str());
        } else if (line.starts_with("thread ") && LoopOf(line.substr(7), loop)) {
            pid_t tid = 0;
            loops.Start(loop, &tid);
            std::printf("%d\n", static_cast<int>(tid));
        } else if (line.starts_with("churn ") && LoopOf(line.substr(6), loop) &&
                   loop != Loop::WriterC) {
            pid_t tid = 0;
            loops.Start(loop == Loop::WriterA ? Loop::ChurnA : Loop::ChurnB, &tid);
            std::printf("%d\n", static_cast<int>(tid));
        } else {
            std::printf("? %s\n", line.c_str());
        }
        std::fflush(stdout);
    }
    // The loop threads are neither stopped nor joined: exiting ends them.
    std::fflush(stdout);
    std::_Exit(0);
}
