// The comparison server: a minimal MCP server written with the official
// TypeScript SDK, answering pings (the SDK answers them itself).
import { McpServer } from "@modelcontextprotocol/sdk/server/mcp.js";
import { StdioServerTransport } from "@modelcontextprotocol/sdk/server/stdio.js";

const server = new McpServer({ name: "sdk-ping", version: "1.0.0" });
await server.connect(new StdioServerTransport());
