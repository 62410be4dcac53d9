// The agent's open_pr through the official MCP TypeScript SDK client, which
// validates every answer against the protocol's schemas: it starts the server
// command, reads the exports resource, calls open_pr once and prints what it
// got as one JSON object.
//   node road_client.mjs <repo> <branch> <server command> [<argument>...]
import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StdioClientTransport } from "@modelcontextprotocol/sdk/client/stdio.js";

const [repo, branch, command, ...args] = process.argv.slice(2);
const transport = new StdioClientTransport({
  command,
  args,
  env: { PATH: process.env.PATH ?? "/usr/bin:/bin" },
  stderr: "pipe",
});
let serverStderr = "";
transport.stderr?.on("data", (chunk) => {
  serverStderr += chunk;
});

const client = new Client({ name: "quarro-road-client", version: "1.0.0" });
await client.connect(transport);
const report = {
  serverVersion: client.getServerVersion(),
  tools: await client.listTools(),
  exports: await client.readResource({ uri: "quarro://exports" }),
  call: await client.callTool({
    name: "open_pr",
    arguments: { repo, branch, title: "Add a greeting", body: "Opened by the SDK client.\n" },
  }),
};
await client.close();
report.serverStderr = serverStderr;
process.stdout.write(JSON.stringify(report) + "\n");
