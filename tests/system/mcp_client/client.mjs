// Drives quarro-mcp through the official MCP TypeScript SDK client, which
// validates every answer against the protocol's schemas, and prints what it got
// as one JSON object.
//   node client.mjs <quarro-mcp path> <bridges directory>
import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StdioClientTransport } from "@modelcontextprotocol/sdk/client/stdio.js";

const [command, bridges] = process.argv.slice(2);
const transport = new StdioClientTransport({
  command,
  args: [],
  env: { QUARRO_BRIDGES: bridges, PATH: process.env.PATH ?? "/usr/bin:/bin" },
  stderr: "pipe",
});
let serverStderr = "";
transport.stderr?.on("data", (chunk) => {
  serverStderr += chunk;
});

const client = new Client({ name: "quarro-test-client", version: "1.0.0" });
await client.connect(transport);

const report = {
  serverVersion: client.getServerVersion(),
  serverCapabilities: client.getServerCapabilities(),
  instructions: client.getInstructions(),
  ping: await client.ping(),
  tools: await client.listTools(),
  resources: await client.listResources(),
  exports: await client.readResource({ uri: "quarro://exports" }),
  call: await client.callTool({
    name: "open_pr",
    arguments: { repo: "/nonexistent", branch: "feat/x", title: "t", body: "b" },
  }),
};
let unknownResource = null;
try {
  await client.readResource({ uri: "quarro://exports/" });
} catch (error) {
  unknownResource = { code: error.code, message: error.message };
}
report.unknownResource = unknownResource;
await client.close();
report.serverStderr = serverStderr;
process.stdout.write(JSON.stringify(report) + "\n");
