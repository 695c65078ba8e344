#include "ResultsSource.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <ostream>

#include <errlog.h>

namespace soran {
namespace pva {

namespace {

constexpr auto kCatchUpPeriod = std::chrono::milliseconds(20);

/* Room for one more update in a subscriber's queue. Only this source adds to it (under
 * its lock); pvxs's worker only takes from it, so room seen here stays. */
bool hasRoom(const pvxs::server::MonitorStat &stat)
{
    return stat.nQueue < stat.limitQueue;
}

/* Updates a subscriber can be posted now that pvxs sends at once: room in its queue,
 * and for a pipelined one as much of its window as the queue does not take already. */
size_t sendable(const pvxs::server::MonitorStat &stat)
{
    if (!hasRoom(stat))
        return 0;
    const size_t room = stat.limitQueue - stat.nQueue;
    if (!stat.pipeline)
        return room;
    return stat.window > stat.nQueue ? std::min(room, stat.window - stat.nQueue) : 0;
}

} // namespace

ResultsSource::ResultsSource(const std::string &pvName, const pvxs::Value &prototype)
    : _name(pvName), _prototype(prototype), _catchUp(&ResultsSource::catchUp, this)
{
}

ResultsSource::~ResultsSource()
{
    close();
    {
        std::lock_guard<std::mutex> guard(_lock);
        _closed = true;
    }
    _someBehind.notify_all();
    _catchUp.join();
}

void ResultsSource::publish(const pvxs::Value &update)
{
    bool behind = false;
    {
        std::lock_guard<std::mutex> guard(_lock);
        _newest = update;
        for (auto it = _subscribers.begin(); it != _subscribers.end();) {
            try {
                offer(**it, update);
                behind = behind || (*it)->behind;
                ++it;
            } catch (std::exception &) {
                // Its server has stopped (pvxs refuses to wake a worker that is gone):
                // nothing will be sent to it again.
                it = _subscribers.erase(it);
            }
        }
    }
    if (behind)
        _someBehind.notify_one();
}

void ResultsSource::offer(Subscriber &sub, const pvxs::Value &update)
{
    release(sub);
    pvxs::server::MonitorStat stat;
    sub.op->stats(stat);
    if (sub.held.empty() && (stat.pipeline ? sendable(stat) > 0 : hasRoom(stat))) {
        sub.op->post(update);
        sub.behind = false;
    } else if (stat.pipeline && sub.held.size() + stat.nQueue < stat.limitQueue) {
        sub.held.push_back(update);
        sub.behind = false;
    } else {
        sub.behind = true;
        ++sub.skipped;
    }
}

void ResultsSource::release(Subscriber &sub)
{
    pvxs::server::MonitorStat stat;
    for (;;) {
        sub.op->stats(stat);
        if (sendable(stat) == 0)
            return;
        // Each post is sent at once: it takes one place of the window's.
        if (!sub.held.empty()) {
            sub.op->post(sub.held.front());
            sub.held.pop_front();
        } else if (sub.behind) {
            deliverNewest(sub);
        } else {
            return;
        }
    }
}

void ResultsSource::deliverNewest(Subscriber &sub)
{
    sub.op->post(_newest);
    sub.behind = false;
    // It was counted as skipped when it came: sent now, it is not skipped after all.
    --sub.skipped;
}

void ResultsSource::catchUp()
{
    try {
        std::unique_lock<std::mutex> lock(_lock);
        for (;;) {
            const auto anyBehind = [this] {
                for (const std::shared_ptr<Subscriber> &sub : _subscribers)
                    if (sub->behind || !sub->held.empty())
                        return true;
                return false;
            };
            _someBehind.wait(lock, [&] { return _closed || anyBehind(); });
            if (_closed)
                return;
            _someBehind.wait_for(lock, kCatchUpPeriod, [this] { return _closed; });
            if (_closed)
                return;
            for (const std::shared_ptr<Subscriber> &sub : _subscribers)
                release(*sub);
        }
    } catch (std::exception &e) {
        errlogPrintf("results PV %s: catch-up of slow subscribers stopped: %s\n", _name.c_str(), e.what());
    }
}

void ResultsSource::acknowledged(Subscriber &sub)
{
    std::lock_guard<std::mutex> guard(_lock);
    pvxs::server::MonitorStat stat;
    sub.op->stats(stat);
    if (!hasRoom(stat) && stat.window > 0) {
        // Its queue is full (frames posted before it was pipelined-held, or the first
        // update) and waits for a post to be sent (pvxs sends what an acknowledgement
        // lets through only from a post). tryPost() on a full queue queues nothing, it
        // only sends.
        sub.op->tryPost(_newest ? _newest : _prototype);
        return;
    }
    release(sub);
}

pvxs::Value ResultsSource::complete(const pvxs::Value &newest) const
{
    pvxs::Value full = _prototype.cloneEmpty();
    // The three walk the same type field by field (Value::assign of a whole structure
    // looks every field up by name): a field the newest frame set comes from it, any
    // other (metadata, choices) from the prototype.
    auto fields = full.iall();
    auto from = _prototype.iall();
    auto frame = (newest ? newest : _prototype).iall();
    auto p = from.begin();
    auto n = frame.begin();
    for (auto f = fields.begin(); f != fields.end(); ++f, ++p, ++n) {
        pvxs::Value to = *f;
        const pvxs::Value set = *n;
        if (to.type() == pvxs::TypeCode::Struct)
            to.mark();
        else
            to.assign(set.isMarked(false, false) ? set : *p);
    }
    return full;
}

void ResultsSource::close()
{
    std::set<std::shared_ptr<Subscriber>> subscribers;
    std::set<std::shared_ptr<pvxs::server::ChannelControl>> channels;
    {
        std::lock_guard<std::mutex> guard(_lock);
        _closed = true;
        subscribers.swap(_subscribers);
        channels.swap(_channels);
    }
    _someBehind.notify_all();
    // After the server stopped (an IOC that exits stops it before its plugins go), pvxs
    // refuses what needs its worker: what the server has not closed itself is gone with
    // it.
    for (const std::shared_ptr<Subscriber> &sub : subscribers) {
        try {
            sub->op->finish();
        } catch (std::exception &) {
        }
    }
    for (const std::shared_ptr<pvxs::server::ChannelControl> &channel : channels) {
        try {
            channel->close();
        } catch (std::exception &) {
        }
    }
}

std::vector<SubscriberStats> ResultsSource::subscribers() const
{
    std::lock_guard<std::mutex> guard(_lock);
    std::vector<SubscriberStats> stats;
    for (const std::shared_ptr<Subscriber> &sub : _subscribers)
        stats.push_back({sub->op->peerName(), sub->skipped, sub->behind});
    return stats;
}

void ResultsSource::onSearch(Search &op)
{
    for (Search::Name &name : op)
        if (_name == name.name())
            name.claim();
}

void ResultsSource::onCreate(std::unique_ptr<pvxs::server::ChannelControl> &&op)
{
    if (op->name() != _name)
        return;
    std::shared_ptr<pvxs::server::ChannelControl> channel(std::move(op));
    std::weak_ptr<ResultsSource> self(shared_from_this());

    channel->onOp([self](std::unique_ptr<pvxs::server::ConnectOp> &&conn) {
        // On a server worker: a get or put.
        auto source = self.lock();
        if (!source) {
            conn->error("results PV closed");
            return;
        }
        std::shared_ptr<pvxs::server::ConnectOp> c(std::move(conn));
        c->onGet([self](std::unique_ptr<pvxs::server::ExecOp> &&get) {
            auto source = self.lock();
            if (!source) {
                get->error("results PV closed");
                return;
            }
            pvxs::Value newest;
            {
                std::lock_guard<std::mutex> guard(source->_lock);
                newest = source->_newest;
            }
            get->reply(source->complete(newest));
        });
        c->onPut([](std::unique_ptr<pvxs::server::ExecOp> &&put, pvxs::Value &&) {
            put->error("the results PV is read-only");
        });
        c->connect(source->_prototype);
    });

    channel->onSubscribe([self](std::unique_ptr<pvxs::server::MonitorSetupOp> &&setup) {
        // On a server worker.
        if (auto source = self.lock())
            source->subscribe(std::move(setup));
        else
            setup->error("results PV closed");
    });

    channel->onClose([self, channel](const std::string &) {
        if (auto source = self.lock()) {
            std::lock_guard<std::mutex> guard(source->_lock);
            source->_channels.erase(channel);
        }
    });

    std::lock_guard<std::mutex> guard(_lock);
    if (_closed)
        return; // the channel goes with its last reference here: refused
    _channels.insert(channel);
}

void ResultsSource::subscribe(std::unique_ptr<pvxs::server::MonitorSetupOp> &&setup)
{
    std::shared_ptr<pvxs::server::MonitorSetupOp> s(std::move(setup));
    auto sub = std::make_shared<Subscriber>();
    try {
        // connect() waits for the worker: without the lock.
        sub->op = s->connect(_prototype);
    } catch (std::exception &e) {
        s->error(e.what());
        return;
    }
    std::weak_ptr<ResultsSource> self(shared_from_this());
    std::weak_ptr<Subscriber> gone(sub);
    s->onClose([self, gone](const std::string &) {
        auto source = self.lock();
        auto sub = gone.lock();
        if (source && sub) {
            std::lock_guard<std::mutex> guard(source->_lock);
            source->_subscribers.erase(sub);
        }
    });
    // A pipelined client's acknowledgement (on this worker, as every later one).
    sub->op->onHighMark([self, gone] {
        try {
            auto source = self.lock();
            auto sub = gone.lock();
            if (source && sub)
                source->acknowledged(*sub);
        } catch (std::exception &e) {
            errlogPrintf("results PV: acknowledgement of a subscriber: %s\n", e.what());
        }
    });
    pvxs::Value newest;
    {
        std::lock_guard<std::mutex> guard(_lock);
        newest = _newest;
    }
    // The first update is the whole structure: the newest frame with the metadata.
    const pvxs::Value first = complete(newest);
    std::lock_guard<std::mutex> guard(_lock);
    if (_closed) {
        sub->op->finish();
        return;
    }
    sub->op->post(first);
    // A frame published meanwhile follows at once.
    if (_newest && !_newest.equalInst(newest))
        offer(*sub, _newest);
    _subscribers.insert(sub);
}

pvxs::server::Source::List ResultsSource::onList()
{
    return List(std::make_shared<const std::set<std::string>>(std::set<std::string>{_name}));
}

void ResultsSource::show(std::ostream &strm)
{
    const std::vector<SubscriberStats> subs = subscribers();
    strm << "results PV " << _name << ": " << subs.size() << " subscribers\n";
    for (const SubscriberStats &s : subs)
        strm << "  " << s.peer << ": " << s.skipped << " frames skipped" << (s.behind ? ", behind" : "") << "\n";
}

} // namespace pva
} // namespace soran
