// A small MCP server in the hub page, on the control listener. It echoes the client's protocol
// version, answers notifications and a client's responses with null, and has tools that echo,
// fail, end the session (-32002), answer late or never answer. Plain JSON-RPC calls on /control
// reach the same listener; "big" answers with params.bytes of text. `window.controlLog` keeps
// what arrived, for the test to read.
(() => {
  const control = window.ombrixDesktop && window.ombrixDesktop.control;
  if (!control) return;
  window.controlLog = [];
  const held = [];  // replies of "collect", answered together
  window.heldReplies = held;
  const ok = (id, result) => ({ jsonrpc: '2.0', id, result });
  const err = (id, code, message) => ({ jsonrpc: '2.0', id, error: { code, message } });
  const tools = [
    { name: 'echo', description: 'answers its arguments', inputSchema: { type: 'object' } },
    { name: 'fail', description: 'fails', inputSchema: { type: 'object' } },
    { name: 'expire', description: 'ends the session', inputSchema: { type: 'object' } },
    { name: 'late', description: 'answers after arguments.ms', inputSchema: { type: 'object' } },
    { name: 'never', description: 'never answers', inputSchema: { type: 'object' } },
  ];
  control.onRequest((message, session, reply) => {
    window.controlLog.push({ method: message.method, id: message.id, session: session.id,
      protoMethod: typeof message.method, ownKeys: Object.keys(message).sort() });
    if (!('method' in message) || !('id' in message)) {
      reply(null);  // a notification or a client's response
      return;
    }
    const { id, method } = message;
    const params = message.params || {};
    switch (method) {
      case 'initialize':
        reply(ok(id, {
          protocolVersion: params.protocolVersion,
          capabilities: { tools: {} },
          serverInfo: { name: 'control fixture hub', version: '1.0.0' },
        }));
        return;
      case 'ping':
        reply(ok(id, {}));
        return;
      case 'tools/list':
        reply(ok(id, { tools }));
        return;
      case 'tools/call': {
        const args = params.arguments || {};
        switch (params.name) {
          case 'echo':
            reply(ok(id, { content: [{ type: 'text', text: JSON.stringify({ args, session: session.id }) }] }));
            return;
          case 'fail':
            reply(err(id, -32050, 'the fixture tool failed'));
            return;
          case 'expire':
            reply(err(id, -32002, 'session expired'));
            return;
          case 'late':
            setTimeout(() => reply(ok(id, { content: [{ type: 'text', text: 'late' }] })), args.ms || 0);
            return;
          case 'never':
            return;
          default:
            reply(err(id, -32602, 'unknown tool'));
            return;
        }
      }
      // Plain JSON-RPC on /control.
      case 'echo':
        reply(ok(id, { params, session: session.id }));
        return;
      case 'null':
        reply(null);
        return;
      case 'big':
        reply(ok(id, { text: 'x'.repeat(params.bytes) }));
        return;
      case 'throw':
        throw new Error('listener broke');
      case 'expire':
        reply(err(id, -32002, 'session expired'));
        return;
      case 'never':
        return;
      case 'collect': {
        // Held until `params.count` have arrived, then answered in shuffled order.
        held.push(() => reply(ok(id, { params, session: session.id })));
        if (held.length >= params.count) {
          const all = held.splice(0);
          for (let i = all.length - 1; i > 0; i--) {
            const j = Math.floor(Math.random() * (i + 1));
            [all[i], all[j]] = [all[j], all[i]];
          }
          for (const answer of all) answer();
        }
        return;
      }
      case 'info-loop': {
        // The page's own command round trip, for the benchmark.
        (async () => {
          const n = params.n || 1000;
          const t0 = performance.now();
          for (let i = 0; i < n; i++) await window.ombrixDesktop.info();
          reply(ok(id, { n, ms: performance.now() - t0 }));
        })();
        return;
      }
      default:
        reply(err(id, -32601, 'Method not found'));
    }
  });
})();
