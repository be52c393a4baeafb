/*
 * Creates a transaction that carries a request towards the command processor, with the reply still
 * empty.
 */
#include "gdb/GdbTransaction.h"

boost::shared_ptr<GdbTransaction> GdbTransaction::getSharedInstance(
    std::string request, const boost::shared_ptr<GdbOverSocketSession>& session, std::string sessionId)
{
    // The constructor is private, which rules out make_shared here; a member may call new.
    boost::shared_ptr<GdbTransaction> transaction(new GdbTransaction);
    transaction->session = session;
    transaction->request = std::move(request);
    transaction->sessionId = std::move(sessionId);
    return transaction;
}
