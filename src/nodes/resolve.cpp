#include "nodes/resolve.hpp"

#include "core/names.hpp"
#include "core/recursion.hpp"
#include "nodes/markers.hpp"

namespace norv::nodes {

Ref resolve(Ref member)
{
    Maybe<bool> inferential = markers::is_inferential(member.get());
    if (!inferential) {
        return error;
    }
    if (!*inferential) {
        return member;
    }
    // `infer` may read the same member again, through any of the resolving
    // reads, with no Python frame between.
    RecursionGuard depth(" while inferring a member value");
    if (depth.failed()) {
        return error;
    }
    return call_method(member.get(), interned<"infer">());
}

}  // namespace norv::nodes
