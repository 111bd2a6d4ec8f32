#pragma once

// An unbounded multi-producer, single-consumer channel.
//
// `send` never blocks and never fails from the sender's point of view: once
// the receiver is gone, values are dropped. `try_recv` never blocks and
// tells an empty channel apart from one whose senders are all gone. Senders
// may live on any thread; the receiver belongs to one thread.

#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace launcher {

template <typename T>
class Sender;
template <typename T>
class Receiver;

namespace detail {

template <typename T>
struct ChannelState {
    std::mutex mutex;
    std::deque<T> queue;
    std::size_t senders = 1;
    bool receiver_alive = true;
};

} // namespace detail

template <typename T>
std::pair<Sender<T>, Receiver<T>> make_channel() {
    auto state = std::make_shared<detail::ChannelState<T>>();
    return {Sender<T>(state), Receiver<T>(state)};
}

template <typename T>
class Sender {
public:
    Sender(const Sender& other) : m_state(other.m_state) {
        if (m_state) {
            std::lock_guard lock(m_state->mutex);
            ++m_state->senders;
        }
    }
    Sender(Sender&& other) noexcept = default;
    Sender& operator=(Sender other) noexcept {
        std::swap(m_state, other.m_state);
        return *this;
    }
    ~Sender() {
        if (m_state) {
            std::lock_guard lock(m_state->mutex);
            --m_state->senders;
        }
    }

    // Queues `value`; returns false (and drops it) when the receiver is gone.
    bool send(T value) {
        std::lock_guard lock(m_state->mutex);
        if (!m_state->receiver_alive)
            return false;
        m_state->queue.push_back(std::move(value));
        return true;
    }

private:
    friend std::pair<Sender<T>, Receiver<T>> make_channel<T>();
    explicit Sender(std::shared_ptr<detail::ChannelState<T>> state) : m_state(std::move(state)) {}
    std::shared_ptr<detail::ChannelState<T>> m_state;
};

enum class RecvStatus { Value, Empty, Disconnected };

template <typename T>
class Receiver {
public:
    Receiver(Receiver&&) noexcept = default;
    Receiver& operator=(Receiver&& other) noexcept {
        if (this != &other) {
            close();
            m_state = std::move(other.m_state);
        }
        return *this;
    }
    Receiver(const Receiver&) = delete;
    Receiver& operator=(const Receiver&) = delete;
    ~Receiver() { close(); }

    // The oldest queued value, or why there is none: `Empty` while a sender
    // exists, `Disconnected` once every sender is gone and the queue is drained.
    RecvStatus try_recv(T& out) {
        std::lock_guard lock(m_state->mutex);
        if (!m_state->queue.empty()) {
            out = std::move(m_state->queue.front());
            m_state->queue.pop_front();
            return RecvStatus::Value;
        }
        return m_state->senders == 0 ? RecvStatus::Disconnected : RecvStatus::Empty;
    }

private:
    friend std::pair<Sender<T>, Receiver<T>> make_channel<T>();
    explicit Receiver(std::shared_ptr<detail::ChannelState<T>> state) : m_state(std::move(state)) {}

    void close() {
        if (!m_state)
            return;
        std::lock_guard lock(m_state->mutex);
        m_state->receiver_alive = false;
        m_state->queue.clear();
    }

    std::shared_ptr<detail::ChannelState<T>> m_state;
};

} // namespace launcher
