// Agent replies: parsing and every record reader over the parsed object.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "agent/json/RecordReaders.h"
#include "agent/json/ValueReaders.h"
#include "agent/message/ReplyParser.h"
#include "agent/operation/GameResource.h"

// Parses the input as an agent reply and, if that succeeds, feeds the one parsed object to the
// product, progress, form, operation and link readers, whatever fields it holds. A GameResource
// then merges the same object and applies its operations to the product values read earlier.
// Inputs over 1 MiB or that do not parse end the run early.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > (1u << 20)) return 0;
    Agent::AgentResponse response;
    if (!response.body.Resize(static_cast<uint32_t>(size))) return 0;
    // An empty input may come with a null pointer, which memcpy must not be given even for zero
    // bytes.
    if (size != 0) std::memcpy(response.body.Data(), data, size);
    json::Object reply;
    std::vector<std::string> names;
    if (!Agent::ParseReply(response, reply, names)) return 0;

    Agent::ServerDataValues product;
    Agent::ReadProductFields(reply, product);
    (void)Agent::UpdateProductFields(reply, product);
    Agent::InstallProgressValues progress;
    (void)Agent::UpdateProgressFields(reply, progress);
    Agent::InstallFormValues form;
    if (const json::Object* formObject = Agent::FindObject(reply, "form")) {
        (void)Agent::ReadInstallForm(*formObject, form);
    }
    (void)Agent::ReadOperationsList(reply);
    for (const json::Object::Member& member : reply) {
        std::string link;
        (void)Agent::ReadGameLink(member.element, link);
        (void)Agent::IsPathSafeUid(member.name);
    }
    Agent::Scoped<Agent::PolicyHandler> handler = Agent::MakeScoped<Agent::PolicyHandler>();
    {
        // The inner scope drops this reference to the resource before the handler it was created
        // with is cleared.
        Agent::Scoped<Agent::GameResource> resource =
            Agent::GameResource::Create("VLTQMTBTS", handler, false);
        resource->MergeParsedData(reply);
        (void)resource->ApplyOperationsList(Agent::ReadOperationsList(reply), product);
    }
    handler->Clear();
    return 0;
}
