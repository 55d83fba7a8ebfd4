// The remote storage source: a manifest file's bytes from the server chosen for it.
#include "streaming/transport/HttpSource.h"

#include "streaming/manifest/ManifestInfo.h"
#include "streaming/transport/Transport.h"
#include "streaming/util/StreamingState.h"

namespace Veltrane::Storage {

bool HttpSource::Fetch(void* buffer, int64_t offset, int64_t size) {
    Streaming::Manifests::FileItem* file = m_manifest->FindFile(m_inode);
    if (file == nullptr) return false;
    Streaming::Manifests::ServerItem* drawn = nullptr;
    const std::string drawnUrl = m_manifest->GetFileUrl(m_inode, &drawn);
    Streaming::Transport::Sizes sizes{};
    if (file->m_transport != nullptr) sizes = {file->m_transport->m_md5Size, file->m_transport->m_splitSize};
    // One server at a time, each through its own list: the drawn one first, then the file's other servers
    // that may serve now, so time slots, "validserver" and deactivation still decide who serves.
    auto fetchFrom = [&](Streaming::Manifests::ServerItem* server, std::string url) {
        Streaming::Transport::FetchRecord record;
        record.url = std::move(url);
        record.serverPath = file->m_path + file->m_serverName;
        if (file->m_transport != nullptr) record.transport = &sizes;
        record.attempts = m_manifest->GetRetryCount(record.url);
        record.serverList = server != nullptr ? server->m_ownList : nullptr;
        if (server != nullptr && server->m_ownList == nullptr && !record.url.starts_with("file://"))
            record.url.clear();
        const bool ok =
            Streaming::Transport::Fetch(record, buffer, static_cast<int64_t>(m_fileSize), offset, size);
        if (!ok) m_manifest->DeactivateServers(m_inode, record.url);
        return ok;
    };
    if (fetchFrom(drawn, drawnUrl)) return true;
    if (drawn == nullptr) return false;
    for (Streaming::Manifests::ServerItem* other : m_manifest->GetOtherFileServers(m_inode, drawn)) {
        if (Streaming::AreTransfersCancelled()) return false;
        if (fetchFrom(other, other->m_location + file->m_path + file->m_serverName)) return true;
    }
    return false;
}

}  // namespace Veltrane::Storage
