#ifndef SORAN_PVA_RESULTSSOURCE_H
#define SORAN_PVA_RESULTSSOURCE_H

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <pvxs/data.h>
#include <pvxs/source.h>

#include "SORANResultsPV.h"

namespace soran {
namespace pva {

/*
 * The pvxs source of one results PV: it claims the PV's name, answers gets with the
 * newest frame whole and feeds every subscriber.
 *
 * Each published update is a Value of its own that nothing changes afterwards: pvxs
 * queues it for every subscriber as it is. A subscriber whose queue (its queueSize, 4 by
 * default) is full when a frame comes is skipped for that frame (counted) and gets the
 * newest frame as soon as its queue has room again: at the next publish(), from the
 * catch-up thread, which looks every 20 ms while some subscriber is behind or holds
 * frames, or, for a pipelined subscriber, when its client acknowledges what it took (a
 * pipelined subscriber's frames go to pvxs only as its window lets them out: see
 * Subscriber::held). So a subscriber
 * never waits long for the newest frame, its queue never grows beyond its size, and
 * nothing a client does makes publish() wait. (pvxs's own merge of a full queue's last
 * update, as SharedPV uses it, assigns the structure field by field, at a cost growing
 * with the square of its size: milliseconds for a structure of a hundred results.)
 *
 * Threads: publish() from one thread at a time; the pvxs server's workers call the
 * Source interface; the catch-up thread is the object's own. One mutex guards the
 * newest update and the subscribers; pvxs calls that wait for a worker (connect, close)
 * are made without it.
 */
class ResultsSource : public pvxs::server::Source, public std::enable_shared_from_this<ResultsSource> {
public:
    /* prototype: the PV's type with its metadata and initial values, every field
     * marked. */
    ResultsSource(const std::string &pvName, const pvxs::Value &prototype);
    ~ResultsSource() override;
    ResultsSource(const ResultsSource &) = delete;
    ResultsSource &operator=(const ResultsSource &) = delete;

    /* Makes update (a Value of the prototype's type, the fields a frame changes marked)
     * the newest and queues it for every subscriber with room. A subscriber whose server
     * has stopped is dropped. */
    void publish(const pvxs::Value &update);
    /* Ends every subscription and disconnects every client; later clients are refused.
     * Also after the server stopped. */
    void close();

    std::vector<SubscriberStats> subscribers() const;

    void onSearch(Search &op) override;
    void onCreate(std::unique_ptr<pvxs::server::ChannelControl> &&op) override;
    List onList() override;
    void show(std::ostream &strm) override;

private:
    struct Subscriber {
        std::shared_ptr<pvxs::server::MonitorControlOp> op;
        uint64_t skipped = 0;
        bool behind = false;
        /* A pipelined subscriber's frames that its window does not let out yet, oldest
         * first. pvxs sends what it has queued only from a post: an acknowledgement
         * alone opens the window and sends nothing, so a frame queued in pvxs with the
         * window shut would wait for the next frame (for good, after the last one).
         * Held here instead, they go to pvxs as the window opens, each sent at once;
         * held frames and pvxs's queue together stay within the queue's size. */
        std::deque<pvxs::Value> held;
    };

    /* The newest frame with the metadata: what a get and a new subscriber receive. */
    pvxs::Value complete(const pvxs::Value &newest) const;
    void subscribe(std::unique_ptr<pvxs::server::MonitorSetupOp> &&setup);
    /* Queues update for sub if its queue has room (a pipelined one's: sent at once, or
     * held), else counts it skipped; lock held. */
    void offer(Subscriber &sub, const pvxs::Value &update);
    /* What sub can be sent now: its held frames, then the newest frame where it is
     * behind; lock held. */
    void release(Subscriber &sub);
    /* Queues the newest frame for sub, which was behind and has room; lock held. */
    void deliverNewest(Subscriber &sub);
    /* The catch-up thread's loop. */
    void catchUp();
    /* A pipelined client's acknowledgement, on the pvxs worker: what its window lets
     * out now (release). */
    void acknowledged(Subscriber &sub);

    const std::string _name;
    const pvxs::Value _prototype;

    mutable std::mutex _lock;
    std::condition_variable _someBehind;
    pvxs::Value _newest; // guarded by _lock
    std::set<std::shared_ptr<Subscriber>> _subscribers;                      // guarded by _lock
    std::set<std::shared_ptr<pvxs::server::ChannelControl>> _channels;       // guarded by _lock
    bool _closed = false;                                                    // guarded by _lock
    std::thread _catchUp;
};

} // namespace pva
} // namespace soran

#endif
